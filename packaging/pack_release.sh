#!/usr/bin/env bash
# Packs a staged release folder into its zip, the same bytes wherever and whenever it is run:
#   pack_release.sh STAGE ZIP
# STAGE holds 32-bit/qx17_701.exe, 64-bit/qx17_701.exe, README.txt and BUILDINFO.txt (a release
# packed before there was one lacks it, and is packed again without it). Writes
# STAGE/SHA256SUMS.txt over those, gives every file and folder fixed modes and the release's time,
# and zips them
# in a fixed order, without the extra fields that hold owner and access times, with entry times in
# UTC. The release's time is SOURCE_DATE_EPOCH, or else the time of the last commit of the
# checkout this script lies in. Needs zip and sha256sum.
set -euo pipefail
[ $# -eq 2 ] && [ -n "$1" ] && [ -n "$2" ] || {
  echo "usage: pack_release.sh STAGE ZIP" >&2
  exit 1
}
stage=$1
zip=$(realpath -m -- "$2")
here=$(cd -- "$(dirname -- "$0")" && pwd)
. "$here/release_signatures.sh"
epoch=$(release_epoch)

cd -- "$stage"
shipped=("${release_shipped[@]}")
for file in "${shipped[@]}"; do
  [ -f "$file" ] || fail "no $file in $stage"
done
[ ! -f "$release_buildinfo" ] || shipped+=("$release_buildinfo")
# The format sha256sum -c reads; CR LF so that Notepad on any Windows shows one file a line.
sha256sum "${shipped[@]}" | sed 's/$/\r/' >SHA256SUMS.txt
chmod 755 32-bit 64-bit 32-bit/qx17_701.exe 64-bit/qx17_701.exe
chmod 644 "${shipped[@]:2}" SHA256SUMS.txt
touch -h -d "@$epoch" "${shipped[@]}" SHA256SUMS.txt 32-bit 64-bit .
rm -f "$zip"
TZ=UTC zip -X -q -9 "$zip" "${shipped[@]}" SHA256SUMS.txt
