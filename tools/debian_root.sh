# shellcheck shell=bash
# Sourced by the scripts that need a Debian 12 root of their own (the release rebuilt in the
# toolchain it names, a bare machine for README's commands, a home for 32-bit Wine that leaves the
# host's packages alone). Needs root, debootstrap and util-linux's unshare, setpriv and flock.
#
# A run lives in a mount namespace and a PID namespace of its own, so whatever ends it, SIGKILL
# included, the kernel takes its mounts and processes with it: nothing of a run is ever mounted in
# the machine's own namespace, and nobody has to find and undo its mounts later.
#
#   . tools/debian_root.sh
#   debian_root_work NAME "$@"
#
#   debian_root_work NAME [ARG...]
#       Removes what dead runs of NAME left (debian_root_sweep), makes the folder
#       /var/tmp/NAME.XXXXXX and locks it (the run is alive while that lock is held; the lock is on
#       the folder itself, so a folder is never locked in part), then runs the
#       calling script again from its first line, with ARG... (give it "$@"), as process 1 of new
#       mount and PID namespaces. There debian_root_work sets `work` to the folder and returns.
#       The script's own process only waits: once every process of the second run is gone, it
#       removes the folder and exits with the second run's exit code (128+N if that run ends by
#       signal N, but 1 for SIGKILL, which unshare cannot pass on). INT, TERM or HUP to it ends the
#       whole run at once, with 128+N; SIGKILL to it ends the run too, and the next run of NAME
#       removes the folder. So the caller:
#        - is a bash script file (not bash -c, not a script on standard input) and calls
#          debian_root_work at its top level (not in a subshell, pipeline or $(...)), early: what
#          it does before runs twice, so that part only sets things up (cd, sourcing, variables;
#          no traps, no output that must appear once);
#        - gets standard input, output and error, the working folder, exported variables and open
#          descriptors carried over, with no terminal needed (standard input may be /dev/null);
#        - is process 1 in the namespaces: INT, TERM and HUP are set to exit it (process 1 ignores
#          signals it has no trap for), and when it ends, every process it started ends with it;
#          /proc is the namespace's own;
#        - uses the root (chroot, in_debian_root, the Wine launchers) only from that second run,
#          the only place its mounts exist.
#   debian_root_sweep NAME   removes each /var/tmp/NAME.?????? of this user whose lock it gets at
#                            once (a dead run's, a run's stopped before it locked its folder, or
#                            one a stopped sweep began to remove), only when no mount lies below
#                            the folder's real path and on that one file system; never unmounts
#   debian_root_create DIR   debootstrap --variant=minbase bookworm into DIR/root, from this
#                            machine's own Debian mirror (or QX17_DEBIAN_MIRROR), with /proc,
#                            /sys and /dev mounted; sets debian_root
#   debian_root_bind PATH    PATH of this machine, read-write, at the same path in the root
#   in_debian_root COMMAND   COMMAND in bash in the root, in a login shell's environment
#   debian_root_remove       ends every process in the root, lets go of its mounts and removes
#                            DIR now rather than at the run's end; safe to call again

debian_root=""
debian_root_dir=""
debian_root_inside=""

debian_root_work() {
  local name=$1 script status=0
  shift
  if [ "$$" -eq 1 ] && [ -n "${QX17_DEBIAN_ROOT_WORK:-}" ]; then
    work=$QX17_DEBIAN_ROOT_WORK
    unset QX17_DEBIAN_ROOT_WORK
    debian_root_inside=yes
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    return 0
  fi
  # bash reads the script it runs through descriptor 255, wherever it was started from.
  script=$(readlink "/proc/$$/fd/255" 2>/dev/null) || true
  if [ ! -f "$script" ] || [ "${script##*/}" != "${0##*/}" ]; then
    echo "debian_root_work: call it from a bash script file" >&2
    exit 1
  fi
  debian_root_sweep "$name"
  debian_root_start "$name"
  # The second run dies with this process, even by SIGKILL, and takes its namespaces along.
  QX17_DEBIAN_ROOT_WORK=$work setpriv --pdeathsig KILL -- unshare --mount --pid --fork \
    --kill-child --mount-proc --propagation private -- "$BASH" "$script" "$@" <&0 &
  debian_root_run=$!
  debian_root_signal=""
  trap 'debian_root_signal=130; kill -KILL "$debian_root_run"' INT
  trap 'debian_root_signal=143; kill -KILL "$debian_root_run"' TERM
  trap 'debian_root_signal=129; kill -KILL "$debian_root_run"' HUP
  # Without bash's own line about the job it killed (the exit code says it): standard error is
  # set aside until this shell exits.
  exec {debian_root_stderr}>&2 2>/dev/null
  while :; do
    status=0
    wait "$debian_root_run" || status=$?
    kill -0 "$debian_root_run" || break
  done
  # Every process of the run holds the lock: once it is free, they are all gone, and their mounts.
  # Held again while the folder goes, so that no sweep removes it at the same time.
  exec {debian_root_lock_fd}<&-
  if exec {debian_root_lock_fd}<"$work"; then flock "$debian_root_lock_fd" || true; fi
  if ! debian_root_clear "$work" 2>&"$debian_root_stderr"; then [ "$status" -ne 0 ] || status=1; fi
  exit "${debian_root_signal:-$status}"
}

# Makes the run's folder /var/tmp/NAME.XXXXXX and locks the folder itself: work and
# debian_root_lock_fd. A folder whose lock anyone can get is dead, whatever it holds, so a run
# stopped before it locks its folder leaves one the next sweep removes. A sweep may take a live
# run's folder in that moment too; the run then finds the folder it locked gone, or the lock
# taken, and makes another.
debian_root_start() {
  local attempt
  for attempt in $(seq 100); do
    work=$(mktemp -d "/var/tmp/$1.XXXXXX")
    if exec {debian_root_lock_fd}<"$work"; then
      if flock -n "$debian_root_lock_fd" && [ "$work" -ef "/dev/fd/$debian_root_lock_fd" ]; then
        return 0
      fi
      exec {debian_root_lock_fd}<&-
    fi
  done
  echo "debian_root_work: no folder of its own in /var/tmp after $attempt attempts" >&2
  exit 1
}

# A folder is removed while its lock is held, and the folder itself goes last: a sweep stopped
# partway leaves a folder of the same name, with no lock held, which the next sweep finishes.
debian_root_sweep() {
  local dir fd
  for dir in /var/tmp/"$1".??????; do
    if [ ! -d "$dir" ] || [ -L "$dir" ] || [ ! -O "$dir" ]; then continue; fi
    exec {fd}<"$dir" || continue
    if flock -n "$fd" && [ "$dir" -ef "/dev/fd/$fd" ]; then
      echo "removing $dir, left by a run that ended before it could" >&2
      debian_root_clear "$dir" || true
    fi
    exec {fd}<&-
  done
}

# Removes a folder on its own file system alone, and only when no mount lies below its real path
# in this namespace: never through a mount, which would reach the machine's own files. Says so and
# returns 1 otherwise; it never unmounts.
debian_root_clear() {
  local real left
  real=$(realpath -e -- "$1" && echo x) || return 0
  real=${real%$'\n'x}
  left=$(debian_root_mounts_below "$real")
  if [ -n "$left" ]; then
    echo "mounts below $real, so it stays (as /proc/self/mountinfo writes them):" >&2
    echo "$left" >&2
    return 1
  fi
  rm -rf --one-file-system -- "$real"
}

# The mount points at or below the folder DIR in this namespace, as /proc/self/mountinfo writes
# them. DIR is escaped as the kernel escapes and compared undecoded, so that no name splits into
# two lines or decodes into another path.
debian_root_mounts_below() {
  local escaped=${1//\\/\\134}
  escaped=${escaped// /\\040}
  escaped=${escaped//$'\t'/\\011}
  escaped=${escaped//$'\n'/\\012}
  DIR=$escaped awk '$5 == ENVIRON["DIR"] || index($5, ENVIRON["DIR"] "/") == 1 { print $5 }' \
    /proc/self/mountinfo
}

debian_root_mirror() {
  local sources mirror=${QX17_DEBIAN_MIRROR:-}
  [ -z "$mirror" ] || {
    echo "$mirror"
    return
  }
  for sources in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    [ -f "$sources" ] || continue
    mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ { print $2; exit }
                  /^deb / && $2 ~ /\/debian\/?$/ { print $2; exit }' "$sources")
    [ -n "$mirror" ] && break
  done
  echo "${mirror:-http://deb.debian.org/debian}"
}

# Mounts belong in a run's own namespaces alone.
debian_root_namespaced() {
  [ -n "$debian_root_inside" ] && return 0
  echo "$1: call debian_root_work first; a root is made and used in its run's namespaces" >&2
  return 1
}

debian_root_create() {
  debian_root_namespaced debian_root_create || return 1
  debian_root_dir=$1
  debian_root="$1/root"
  local mirror place
  mkdir -p "$debian_root"
  # The root a mount of its own, so that debian_root_remove lets go of all below it at once.
  mount --bind "$debian_root" "$debian_root"
  mirror=$(debian_root_mirror)
  debootstrap --variant=minbase bookworm "$debian_root" "$mirror" \
    >"$debian_root_dir/debootstrap.log" 2>&1 || {
    tail -n 20 "$debian_root_dir/debootstrap.log"
    echo "debootstrap --variant=minbase bookworm from $mirror failed" >&2
    return 1
  }
  for place in proc sys dev; do mkdir -p "$debian_root/$place"; done
  mount -t proc proc "$debian_root/proc"
  mount -t sysfs sysfs "$debian_root/sys"
  mount --rbind /dev "$debian_root/dev"
  cp -L /etc/resolv.conf "$debian_root/etc/resolv.conf"
  echo "debootstrap --variant=minbase bookworm from $mirror"
}

debian_root_bind() {
  debian_root_namespaced debian_root_bind || return 1
  mkdir -p "$debian_root$1"
  mount --bind "$1" "$debian_root$1"
}

in_debian_root() {
  chroot "$debian_root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}

debian_root_remove() {
  [ -n "$debian_root_dir" ] || return 0
  local pid root
  # /proc here holds this run's processes alone.
  if root=$(realpath -e -- "$debian_root" 2>/dev/null); then
    for pid in /proc/[0-9]*; do
      case $(readlink "$pid/root" 2>/dev/null) in
        "$root" | "$root"/*) kill -KILL "${pid#/proc/}" 2>/dev/null || true ;;
      esac
    done
  fi
  if mountpoint -q "$debian_root"; then umount --lazy "$debian_root" || return 1; fi
  debian_root_clear "$debian_root_dir" || return 1
  debian_root_dir=""
  debian_root=""
}
