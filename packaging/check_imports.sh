#!/usr/bin/env bash
# Fails unless every function a Windows program imports is in packaging/allowed_imports.txt for
# its architecture: check_imports.sh x86|x64 PROGRAM.exe
set -euo pipefail
arch=$1
program=$2
allowed="$(dirname "$0")/allowed_imports.txt"
case $arch in
  x86) objdump=i686-w64-mingw32-objdump ;;
  x64) objdump=x86_64-w64-mingw32-objdump ;;
  *) echo "check_imports.sh: architecture x86 or x64, not '$arch'" >&2; exit 2 ;;
esac

# "DLL function" for every entry of the import tables, as objdump -p prints them.
imports=$("$objdump" -p "$program" | awk '
  /^\tDLL Name: / { dll = $3; next }
  dll != "" && /^\t[0-9a-f]+\t/ { print dll, $NF; next }
  /^$/ { dll = "" }' | sort -u)
if [ -z "$imports" ]; then
  echo "check_imports.sh: no imports found in $program" >&2
  exit 1
fi
listed=$(awk -v arch="$arch" '!/^#/ && NF == 3 && ($1 == "both" || $1 == arch) { print $2, $3 }' \
  "$allowed" | sort -u)
unlisted=$(comm -23 <(printf '%s\n' "$imports") <(printf '%s\n' "$listed"))
count=$(printf '%s\n' "$imports" | wc -l)
if [ -n "$unlisted" ]; then
  echo "$program ($arch) imports what packaging/allowed_imports.txt does not allow:" >&2
  printf '%s\n' "$unlisted" | sed 's/^/  /' >&2
  exit 1
fi
echo "$program ($arch): all $count imports allowed"
