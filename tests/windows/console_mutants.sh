#!/usr/bin/env bash
# The faults of app/console_stream_win32.cpp that only the Wine checks reach, each planted alone:
# the windows preset built with it, then run_under_wine.sh until its first failed check, the one
# that kills it. Prints "KILLED by CHECK" or "SURVIVED" per fault and fails when one survives, or
# when a fault no longer fits the file. The file and the build are put back however it ends.
#   tests/windows/console_mutants.sh    (after the default preset's build, as run_under_wine.sh)
set -euo pipefail
cd "$(dirname "$0")/../.."
file=app/console_stream_win32.cpp
work=$(mktemp -d)
cp "$file" "$work/original"
restore() {
  cp "$work/original" "$file"
  cmake --build --preset windows >"$work/build.log" 2>&1 || cat "$work/build.log"
  rm -rf "$work"
}
trap restore EXIT
# A fault that writes without end (one that never counts what was taken) ends at this size, so
# no check fills the disk before its time-out.
ulimit -f $((64 * 1024))

# name @@ sed expression that plants it
mutants=(
  "'size -= taken;' deleted@@/^    size -= taken;$/d"
  "a failed WriteFile returns true@@/errno = ErrnoOf(GetLastError(), EIO);/{n;s/return false;/return true;/}"
  "WriteExactly ends with return false@@/^bool WriteExactly/,/^}/s/^  return true;$/  return false;/"
  "WriteAll ends with return false@@/^bool WriteAll/,/^}/s/^  return true;$/  return false;/"
  "FailureReason: && becomes ||@@s/reason != EINVAL \&\& reason != 0/reason != EINVAL || reason != 0/"
  "AwaitInput: != becomes ==@@/^bool AwaitInput/,/^}/s/GetLastError() != ERROR_NO_DATA/GetLastError() == ERROR_NO_DATA/"
)
survivors=0
for row in "${mutants[@]}"; do
  name=${row%%@@*}
  sed "${row#*@@}" "$work/original" >"$file"
  # One line changed, or one deleted.
  if [ "$(diff "$work/original" "$file" | grep -c '^<')" -ne 1 ]; then
    echo "the fault '$name' no longer fits $file" >&2
    exit 1
  fi
  cmake --build --preset windows >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
  : >"$work/checks"
  QX17_CHECK_LOG="$work/checks" QX17_STOP_AT_FAIL=1 tests/windows/run_under_wine.sh \
    >"$work/wine.log" 2>&1 || true
  killer=$(sed -n 's/^FAIL //p' "$work/checks" | head -n 1)
  if [ -n "$killer" ]; then
    echo "$name: KILLED by $killer"
    # What the check said, as text: a fault may have written any bytes.
    grep -a -B 6 -m 1 "^FAIL " "$work/wine.log" | grep -avE '^(PASS|FAIL) ' |
      cut -c 1-160 | tr -d '\r' | tr -c '[:print:]\n' '?' | sed 's/^/  /' || true
  else
    echo "$name: SURVIVED ($(grep -c '^PASS ' "$work/checks") checks passed)"
    survivors=$((survivors + 1))
  fi
done
[ "$survivors" -eq 0 ]
