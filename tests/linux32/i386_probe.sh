#!/usr/bin/env bash
# Does this kernel run i386 programs itself? Builds a static i686 Linux program that exits with
# 42 and runs it directly. That proves nothing while binfmt_misc hands i386 programs to an
# emulator, so every enabled entry that would take the program is looked for first (mounting
# binfmt_misc for the look when it is not mounted, as root).
# Prints one line: what was found. Exits 0 when i386 programs run natively, 1 when they do not,
# 2 when it cannot tell. Needs i686-linux-gnu-gcc (Debian: gcc-i686-linux-gnu).
set -uo pipefail

work=$(mktemp -d)
binfmt=/proc/sys/fs/binfmt_misc
mounted_here=false
trap 'if $mounted_here; then umount "$binfmt" 2>/dev/null; fi; rm -rf "$work"' EXIT

answer() {
  echo "$2"
  exit "$1"
}

compiler=i686-linux-gnu-gcc
command -v "$compiler" >/dev/null || answer 2 "no $compiler to build the probe with"
printf 'int main(void) { return 42; }\n' >"$work/probe.c"
"$compiler" -static -O1 -o "$work/probe" "$work/probe.c" 2>"$work/cc.log" ||
  answer 2 "$compiler cannot build a static program: $(head -n 1 "$work/cc.log")"

# Whether binfmt_misc entry $1 would take the probe: the kernel's own test, byte by byte, of
# (header & mask) against magic at the entry's offset.
takes_probe() {
  local entry=$1 offset=0 magic="" mask="" key value header i h m g
  while read -r key value; do
    case $key in
      offset) offset=$value ;;
      magic) magic=$value ;;
      mask) mask=$value ;;
      extension) return 1 ;;  # by file name; the probe has no extension
    esac
  done <"$entry"
  [ -n "$magic" ] || return 1
  header=$(od -An -v -tx1 -N $((offset + ${#magic} / 2)) "$work/probe" | tr -d ' \n')
  for ((i = 0; i < ${#magic}; i += 2)); do
    h=$((16#${header:offset * 2 + i:2}))
    g=$((16#${magic:i:2}))
    m=255
    [ -n "$mask" ] && m=$((16#${mask:i:2}))
    (((h & m) == (g & m))) || return 1
  done
}

if [ ! -e "$binfmt/status" ]; then
  if ! mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null; then
    answer 2 "cannot look at binfmt_misc, so an emulator might run the probe (not root?)"
  fi
  mounted_here=true
fi
if [ "$(cat "$binfmt/status")" = enabled ]; then
  for entry in "$binfmt"/*; do
    case ${entry##*/} in register | status) continue ;; esac
    [ "$(head -n 1 "$entry")" = enabled ] || continue
    if takes_probe "$entry"; then
      interpreter=$(sed -n 's/^interpreter //p' "$entry")
      answer 2 "binfmt_misc entry ${entry##*/} hands i386 programs to $interpreter, so running one proves nothing"
    fi
  done
fi

"$work/probe" 2>"$work/run.log"
code=$?
if [ "$code" -eq 42 ]; then
  answer 0 "this kernel runs i386 programs: a static i686 program ran and exited with its own 42"
fi
reason=$(head -n 1 "$work/run.log")
answer 1 "this kernel runs no i386 programs: a static i686 program gave exit code $code${reason:+ ($reason)}"
