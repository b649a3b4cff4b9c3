#!/usr/bin/env bash
# tests/debian_root.sh after a run that was killed with SIGKILL, as a CI time-out kills it: the
# root's mounts (/proc, /sys, a bind of the host's /dev, a folder of the host's) and its folder
# stay behind, and the next run of the same name removes them, never through a mount and never
# touching the host's own files; the folder of a run that still lives is left alone. The roots
# here are bare folders with the real system mounts and binds, no debootstrap. Runs in a mount
# namespace of its own, so that whatever goes wrong stays there. Closes with "Debian root
# leftovers: N of M checks passed". As root.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QX17_OWN_MOUNTS:-}" != yes ]; then
  exec unshare --mount --propagation private env QX17_OWN_MOUNTS=yes "$0" "$@"
fi
. tests/windows/checks.sh
. tests/debian_root.sh

name=qx17_leftover_test
scratch=$(mktemp -d)
export QX17_CHECK_LOG="$scratch/checks"
: >"$QX17_CHECK_LOG"
host="$scratch/host"  # stands for the host's own files that a root binds, as the checkout
mkdir -p "$host/folder"
printf 'the host keeps this' >"$host/folder/canary"

# A run that makes its root, mounts and binds as a real one does, says where, and waits.
start_run() {
  bash -c '
    . tests/debian_root.sh
    debian_root_work "$1"
    debian_root_dir="$work/debian"
    debian_root="$debian_root_dir/root"
    mkdir -p "$debian_root"
    debian_root_mount_system
    debian_root_bind "$2"
    echo "$work" >"$3"
    exec sleep 600' _ "$name" "$host" "$1" &
  started=$!
  for _ in $(seq 300); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

start_run "$scratch/killed"
killed=$(cat "$scratch/killed")
killed_pid=$started
start_run "$scratch/living"
living=$(cat "$scratch/living")
living_pid=$started
kill -KILL "$killed_pid"
wait "$killed_pid" 2>/dev/null || true
mounts_left() {
  debian_root_mounts_below "$killed" | sed 's/^/  /'
  [ -n "$(debian_root_mounts_below "$killed")" ] && [ -d "$killed" ]
}
check_once "a run killed with SIGKILL leaves its root's mounts and folder" mounts_left

# The next run of the same name, start to finish.
bash -c '. tests/debian_root.sh; debian_root_work "$1"' _ "$name"

removed() {
  [ -z "$(debian_root_mounts_below "$killed")" ] && [ ! -e "$killed" ]
}
check_once "the next run removes them: no mount and no folder left" removed
host_untouched() {
  [ "$(cat "$host/folder/canary")" = "the host keeps this" ] && [ -c /dev/null ] &&
    [ -d /proc/self ] && [ -d /sys/kernel ]
}
check_once "the host's own files are untouched: the folder it bound, /dev, /proc, /sys" \
  host_untouched
living_kept() {
  [ -d "$living" ] && [ -n "$(debian_root_mounts_below "$living")" ]
}
check_once "the folder of a run that still lives is left alone" living_kept

kill -KILL "$living_pid"
wait "$living_pid" 2>/dev/null || true
debian_root_sweep "$name" >/dev/null
summary=0
check_summary "Debian root leftovers" || summary=1
[ -n "$(debian_root_mounts_below "$scratch")" ] || rm -rf --one-file-system "$scratch"
exit "$summary"
