#!/usr/bin/env bash
# README's two commands on a bare Debian 12 machine: makes a root with debootstrap --variant=minbase
# from this machine's own Debian mirror, clones the repository (its committed HEAD) into it, and
# runs the two commands exactly as README.md states them, as root, with nothing set up before.
# The first gets one line on standard input and its output must end in the utility's console
# bytes; the second must pass. The root lives in namespaces of its own (tools/debian_root.sh), and
# everything it made goes, also when a step fails. Needs root, debootstrap and git.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
. tools/debian_root.sh

debian_root_work qx17_fresh_machine "$@"

elapsed() { echo $(($(date +%s) - $1)); }

start=$(date +%s)
debian_root_create "$work/machine"
echo "a bare Debian 12 root: $(elapsed "$start") s"
git clone -q "$repo" "$debian_root/root/qx17_701"

# The two lines of the first shell block in the clone's README.md, exactly as they stand.
mapfile -t commands < <(awk '/^```sh$/ && !seen { inside = 1; seen = 1; next }
                            inside && /^```$/ { exit }
                            inside { print }' "$debian_root/root/qx17_701/README.md")
if [ "${#commands[@]}" -ne 2 ]; then
  echo "fresh_machine.sh: README.md does not start with a block of two commands" >&2
  exit 1
fi

expected=$'\r\nReading QX17...OK!\r\nWriting QX17...OK!\r\nPress any key...\r\n'
printf '\n' >"$work/line"

start=$(date +%s)
in_debian_root "cd /root/qx17_701 && ${commands[0]}" <"$work/line" >"$work/first.out" \
  2>"$work/first.err" || {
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
in_debian_root "cd /root/qx17_701 && ${commands[1]}" </dev/null >"$work/second.out" 2>&1 || {
  tail -n 40 "$work/second.out"
  echo "FAIL the second command: ${commands[1]}" >&2
  exit 1
}
grep -E '^[0-9]+% tests passed' "$work/second.out"
echo "PASS the second command: $(elapsed "$start") s"
