#!/usr/bin/env bash
# Packs a staged release folder into its zip, the same bytes wherever and whenever it is run:
#   pack_release.sh STAGE ZIP
# STAGE holds 32-bit/qx17_701.exe, 64-bit/qx17_701.exe and README.txt. Writes STAGE/SHA256SUMS.txt
# over those three, gives every file and folder fixed modes and the release's time, and zips them
# in a fixed order, without the extra fields that hold owner and access times, with entry times in
# UTC. The release's time is SOURCE_DATE_EPOCH, or else the time of the last commit of the
# checkout this script lies in. Needs zip and sha256sum.
set -euo pipefail
stage=$1
zip=$(realpath -m "$2")
here=$(cd "$(dirname "$0")" && pwd)
shipped=(32-bit/qx17_701.exe 64-bit/qx17_701.exe README.txt)

epoch=${SOURCE_DATE_EPOCH:-}
if [ -z "$epoch" ]; then
  epoch=$(git -C "$here" log -1 --format=%ct 2>/dev/null) || {
    echo "pack_release.sh: no time for the release's files: set SOURCE_DATE_EPOCH or pack from git" >&2
    exit 1
  }
fi
case $epoch in
  '' | *[!0-9]*) echo "pack_release.sh: SOURCE_DATE_EPOCH is not a number of seconds: $epoch" >&2; exit 1 ;;
esac

cd "$stage"
for file in "${shipped[@]}"; do
  [ -f "$file" ] || { echo "pack_release.sh: no $file in $stage" >&2; exit 1; }
done
# The format sha256sum -c reads; CR LF so that Notepad on any Windows shows one file a line.
sha256sum "${shipped[@]}" | sed 's/$/\r/' >SHA256SUMS.txt
chmod 755 32-bit 64-bit 32-bit/qx17_701.exe 64-bit/qx17_701.exe
chmod 644 README.txt SHA256SUMS.txt
touch -h -d "@$epoch" "${shipped[@]}" SHA256SUMS.txt 32-bit 64-bit .
rm -f "$zip"
TZ=UTC zip -X -q -9 "$zip" "${shipped[@]}" SHA256SUMS.txt
