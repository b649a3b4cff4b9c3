#!/usr/bin/env bash
# Runs the commands a document shows for running part of a test suite, as they stand there, and
# fails if one fails or runs no test: a filter that selects nothing must never pass for a pass.
#   tests/doc_commands.sh FILE MARKER
# The commands are the lines of the first ```sh block after the first line of FILE that holds
# MARKER. A test count is read from ctest's "... tests failed out of N" or a test binary's
# "[==========] N tests from ... ran."; a command that prints neither ran no test.
set -euo pipefail
cd "$(dirname "$0")/.."
file=$1
marker=$2

mapfile -t commands < <(awk -v marker="$marker" '
  !armed && index($0, marker) { armed = 1; next }
  armed && !inside && /^```sh$/ { inside = 1; next }
  inside && /^```$/ { exit }
  inside { print }' "$file")
if [ "${#commands[@]}" -eq 0 ]; then
  echo "$file: no sh block after a line holding '$marker'" >&2
  exit 1
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
for command in "${commands[@]}"; do
  status=0
  bash -c "$command" >"$out" 2>&1 </dev/null || status=$?
  ran=$(sed -nE 's/^\[==========\] ([0-9]+) tests? from .* ran\..*/\1/p
                 s/.* tests? failed out of ([0-9]+).*/\1/p' "$out" | tail -n 1)
  if [ "$status" -ne 0 ] || [ "${ran:-0}" -eq 0 ]; then
    tail -n 20 "$out"
    echo "FAIL (exit code $status, ${ran:-0} tests run): $command"
    failed=1
  else
    echo "ok ($ran tests run): $command"
  fi
done
exit "$failed"
