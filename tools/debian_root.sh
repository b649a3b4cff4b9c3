# shellcheck shell=bash
# Sourced by the scripts that need a Debian 12 root of their own (a bare machine for README's
# commands, a home for 32-bit Wine that leaves the host's packages alone). Needs root and
# debootstrap.
#
#   debian_root_work NAME    makes the folder `work` (/var/tmp/NAME.XXXXXX) for the root and
#                            whatever goes with it, and removes both on every way out; first
#                            removes what an earlier run of NAME left when it was killed
#                            (SIGKILL, as a time-out does), never through a mount
#   debian_root_create DIR   debootstrap --variant=minbase bookworm into DIR/root, from this
#                            machine's own Debian mirror (or QX17_DEBIAN_MIRROR), with /proc,
#                            /sys and /dev mounted; sets debian_root
#   debian_root_bind PATH    PATH of this machine, read-write, at the same path in the root
#   in_debian_root COMMAND   COMMAND in bash in the root, in a login shell's environment
#   debian_root_remove       ends every process in the root, unmounts, removes DIR; safe to call
#                            at any moment, and again

debian_root=""
debian_root_dir=""

debian_root_work() {
  debian_root_sweep "$1"
  work=$(mktemp -d "/var/tmp/$1.XXXXXX")
  debian_root_owner >"$work/owner"
  trap debian_root_finish EXIT
  trap 'exit 130' INT TERM HUP
}

# This shell as "PID START", the start time telling it from a later process of the same number.
debian_root_owner() {
  local stat
  stat=$(cat "/proc/$$/stat")
  stat=${stat##*) }
  echo "$$ $(cut -d' ' -f20 <<<"$stat")"
}

# Whether the run that made a work folder still lives: its owner is this PID started then.
debian_root_alive() {
  local pid start stat
  read -r pid start <"$1/owner" 2>/dev/null || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "$(cut -d' ' -f20 <<<"$stat")" = "$start" ]
}

# The mount points at or below a folder, deepest first, as this mount namespace has them.
debian_root_mounts_below() {
  awk -v dir="$1" '{
      point = $5
      while (match(point, /\\[0-7][0-7][0-7]/)) {
        octal = substr(point, RSTART + 1, 3)
        code = substr(octal, 1, 1) * 64 + substr(octal, 2, 1) * 8 + substr(octal, 3, 1)
        point = substr(point, 1, RSTART - 1) sprintf("%c", code) substr(point, RSTART + 4)
      }
      if (point == dir || index(point, dir "/") == 1) print length(point) "\t" point
    }' /proc/self/mountinfo | sort -rn | cut -f2-
}

# Ends every process whose root lies in a folder (a Wine server, say, would keep its mounts busy),
# unmounts everything below the folder, deepest first, and removes it, on its own file system
# alone, only when no mount is left below it: never through a mount, which would reach the
# machine's own files. Says so and returns 1 otherwise.
debian_root_clear() {
  local dir=$1 pid point left
  for _ in 1 2 3 4 5; do
    left=""
    for pid in /proc/[0-9]*; do
      case $(readlink "$pid/root" 2>/dev/null) in
        "$dir" | "$dir"/*)
          kill -KILL "${pid#/proc/}" 2>/dev/null || true
          left=yes
          ;;
      esac
    done
    [ -z "$left" ] && break
    sleep 1
  done
  while read -r point; do
    [ -n "$point" ] || continue
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done < <(debian_root_mounts_below "$dir")
  left=$(debian_root_mounts_below "$dir")
  if [ -n "$left" ]; then
    echo "mounts left below $dir; not removing it:" >&2
    echo "$left" >&2
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

# Removes the work folders of earlier runs of NAME whose shell is gone, as debian_root_clear
# does. A folder whose owner lives, one that is not this user's, and a link are left alone.
debian_root_sweep() {
  local dir
  for dir in /var/tmp/"$1".??????; do
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ -O "$dir" ] || continue
    debian_root_alive "$dir" && continue
    [ -e "$dir/owner" ] || [ -z "$(find "$dir" -maxdepth 0 -mmin -10)" ] || continue
    echo "removing $dir, left by a run that was killed"
    debian_root_clear "$dir" || true
  done
}

debian_root_finish() {
  local status=$?
  if debian_root_remove; then rm -rf "$work"; else status=1; fi
  exit "$status"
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

debian_root_create() {
  debian_root_dir=$1
  debian_root="$1/root"
  local mirror place
  mkdir -p "$debian_root_dir"
  mirror=$(debian_root_mirror)
  debootstrap --variant=minbase bookworm "$debian_root" "$mirror" \
    >"$debian_root_dir/debootstrap.log" 2>&1 || {
    tail -n 20 "$debian_root_dir/debootstrap.log"
    echo "debootstrap --variant=minbase bookworm from $mirror failed" >&2
    return 1
  }
  debian_root_mount_system
  cp -L /etc/resolv.conf "$debian_root/etc/resolv.conf"
  echo "debootstrap --variant=minbase bookworm from $mirror"
}

# /proc, /sys and /dev in the root.
debian_root_mount_system() {
  local place
  for place in proc sys dev; do
    mkdir -p "$debian_root/$place"
    case $place in
      proc) mount -t proc proc "$debian_root/proc" ;;
      sys) mount -t sysfs sysfs "$debian_root/sys" ;;
      dev) mount --rbind /dev "$debian_root/dev" && mount --make-rslave "$debian_root/dev" ;;
    esac
  done
}

debian_root_bind() {
  mkdir -p "$debian_root$1"
  mount --bind "$1" "$debian_root$1"
}

in_debian_root() {
  chroot "$debian_root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}

debian_root_remove() {
  [ -n "$debian_root_dir" ] || return 0
  debian_root_clear "$debian_root_dir" || return 1
  debian_root_dir=""
}
