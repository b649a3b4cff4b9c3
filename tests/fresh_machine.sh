#!/usr/bin/env bash
# README's two commands on a bare Debian 12 machine: makes a root with debootstrap --variant=minbase
# from this machine's own Debian mirror, clones the repository (its committed HEAD) into it, and
# runs the two commands exactly as README.md states them, as root, with nothing set up before.
# The first gets one line on standard input and its output must end in the utility's console
# bytes; the second must pass. Unmounts and removes everything it made, also when a step fails.
# Needs root, debootstrap and git.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

mirror=""
for sources in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  [ -f "$sources" ] || continue
  mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ { print $2; exit }
                /^deb / && $2 ~ /\/debian\/?$/ { print $2; exit }' "$sources")
  [ -n "$mirror" ] && break
done
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d /var/tmp/qx17_fresh_machine.XXXXXX)
root="$work/root"
mounted=()
finish() {
  local status=$? at
  for ((at = ${#mounted[@]} - 1; at >= 0; at--)); do
    umount -R "${mounted[at]}" 2>/dev/null || umount -l "${mounted[at]}" || true
  done
  # Never through a mount that is still there: it would reach the machine's own files.
  if findmnt -rn -o TARGET | grep -q "^$root"; then
    echo "fresh_machine.sh: mounts left below $root; not removing $work" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

elapsed() { echo $(($(date +%s) - $1)); }

start=$(date +%s)
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log"
  exit 1
}
echo "debootstrap --variant=minbase bookworm from $mirror: $(elapsed "$start") s"

for place in proc sys dev; do
  case $place in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sysfs "$root/sys" ;;
    dev) mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev" ;;
  esac
  mounted+=("$root/$place")
done
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
git clone -q "$repo" "$root/root/qx17_701"

# The two lines of the first shell block in the clone's README.md, exactly as they stand.
mapfile -t commands < <(awk '/^```sh$/ && !seen { inside = 1; seen = 1; next }
                            inside && /^```$/ { exit }
                            inside { print }' "$root/root/qx17_701/README.md")
if [ "${#commands[@]}" -ne 2 ]; then
  echo "fresh_machine.sh: README.md does not start with a block of two commands" >&2
  exit 1
fi

# A login shell's environment and nothing of this one's.
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/qx17_701 && $1"
}

expected=$'\r\nReading QX17...OK!\r\nWriting QX17...OK!\r\nPress any key...\r\n'
printf '\n' >"$work/line"

start=$(date +%s)
in_root "${commands[0]}" <"$work/line" >"$work/first.out" 2>"$work/first.err" || {
  tail -n 30 "$work/first.out" "$work/first.err"
  echo "FAIL the first command: ${commands[0]}" >&2
  exit 1
}
tail=$(tail -c "${#expected}" "$work/first.out"; printf x)
if [ "${tail%x}" != "$expected" ]; then
  echo "FAIL the first command did not end in the utility's console bytes; it ended in:" >&2
  tail -c 200 "$work/first.out" | od -c >&2
  exit 1
fi
echo "PASS the first command, ended in the clean run's console bytes: $(elapsed "$start") s"

start=$(date +%s)
in_root "${commands[1]}" </dev/null >"$work/second.out" 2>&1 || {
  tail -n 40 "$work/second.out"
  echo "FAIL the second command: ${commands[1]}" >&2
  exit 1
}
grep -E '^[0-9]+% tests passed' "$work/second.out"
echo "PASS the second command: $(elapsed "$start") s"
