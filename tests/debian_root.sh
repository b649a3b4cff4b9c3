# shellcheck shell=bash
# Sourced by the scripts that need a Debian 12 root of their own (a bare machine for README's
# commands, a home for 32-bit Wine that leaves the host's packages alone). Needs root and
# debootstrap.
#
#   debian_root_work NAME    makes the folder `work` (/var/tmp/NAME.XXXXXX) for the root and
#                            whatever goes with it, and removes both on every way out
#   debian_root_create DIR   debootstrap --variant=minbase bookworm into DIR/root, from this
#                            machine's own Debian mirror (or QX17_DEBIAN_MIRROR), with /proc,
#                            /sys and /dev mounted; sets debian_root
#   debian_root_bind PATH    PATH of this machine, read-write, at the same path in the root
#   in_debian_root COMMAND   COMMAND in bash in the root, in a login shell's environment
#   debian_root_remove       ends every process in the root, unmounts, removes DIR; safe to call
#                            at any moment, and again

debian_root=""
debian_root_dir=""
debian_root_mounts=()

debian_root_work() {
  work=$(mktemp -d "/var/tmp/$1.XXXXXX")
  trap debian_root_finish EXIT
  trap 'exit 130' INT TERM HUP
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
  for place in proc sys dev; do
    case $place in
      proc) mount -t proc proc "$debian_root/proc" ;;
      sys) mount -t sysfs sysfs "$debian_root/sys" ;;
      dev) mount --rbind /dev "$debian_root/dev" && mount --make-rslave "$debian_root/dev" ;;
    esac
    debian_root_mounts+=("$debian_root/$place")
  done
  cp -L /etc/resolv.conf "$debian_root/etc/resolv.conf"
  echo "debootstrap --variant=minbase bookworm from $mirror"
}

debian_root_bind() {
  mkdir -p "$debian_root$1"
  mount --bind "$1" "$debian_root$1"
  debian_root_mounts+=("$debian_root$1")
}

in_debian_root() {
  chroot "$debian_root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}

debian_root_remove() {
  [ -n "$debian_root_dir" ] || return 0
  local at pid left
  # A process left in the root (a Wine server, say) would keep its mounts busy.
  for _ in 1 2 3 4 5; do
    left=""
    for pid in /proc/[0-9]*; do
      if [ "$(readlink "$pid/root" 2>/dev/null)" = "$debian_root" ]; then
        kill -KILL "${pid#/proc/}" 2>/dev/null || true
        left=yes
      fi
    done
    [ -z "$left" ] && break
    sleep 1
  done
  for ((at = ${#debian_root_mounts[@]} - 1; at >= 0; at--)); do
    umount -R "${debian_root_mounts[at]}" 2>/dev/null || umount -l "${debian_root_mounts[at]}" || true
  done
  debian_root_mounts=()
  # Never through a mount that is still there: it would reach the machine's own files.
  left=$(findmnt -rn -o TARGET | grep -F "$debian_root" || true)
  if [ -n "$left" ]; then
    echo "mounts left below $debian_root; not removing $debian_root_dir:" >&2
    echo "$left" >&2
    return 1
  fi
  rm -rf --one-file-system "$debian_root_dir"
  debian_root_dir=""
}
