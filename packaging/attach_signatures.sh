#!/usr/bin/env bash
# The signed release from its published detached signatures and this checkout, with no key: run
# it in a checkout of the release's commit.
#
#   attach_signatures.sh [--build DIR] SIGNATURES OUT
#
# SIGNATURES is the folder sign_release.sh wrote (32-bit/qx17_701.exe.pem, 64-bit/...). Builds the
# release of this checkout's last commit from a clean clone (packaging/build_release.sh; in DIR,
# kept, with --build), puts each signature on the program it was made for, checks that it
# verifies there, and packs OUT/qx17_701-VERSION-windows.zip: the signed release, byte for byte,
# when this is the release's commit. Needs what verify_release.sh needs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/release_signatures.sh"

build=""
if [ "${1:-}" = --build ]; then
  [ $# -ge 2 ] || fail "--build needs a folder"
  build=$2
  shift 2
fi
[ $# -eq 2 ] || fail "usage: attach_signatures.sh [--build DIR] SIGNATURES OUT"
signatures=$1
out=$2
for program in "${release_programs[@]}"; do
  [ -f "$signatures/$program.pem" ] || fail "no signature $signatures/$program.pem"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "$build" ] || build="$work/build"
commit=$(git -C "$here" rev-parse --short=12 HEAD)
epoch=$(release_epoch)

built_zip=$("$here/build_release.sh" "$build") || fail "cannot build the release of $commit here"
stage="$work/stage"
unpack_release "$built_zip" "$stage"
for program in "${release_programs[@]}"; do
  describe_signer "$signatures/$program.pem" "$work/signer.pem" 2>"$work/reason" ||
    fail "$signatures/$program.pem: $(cat "$work/reason")"
  attach_signature "$signatures/$program.pem" "$stage/$program" "$work/signed.exe" ||
    fail "cannot put $signatures/$program.pem on $program"
  digest_matches "$work/signed.exe" ||
    fail "$signatures/$program.pem was not made for the $program built from $commit"
  mv "$work/signed.exe" "$stage/$program"
  echo "$program: signed by $signer_subject, certificate SHA-256 $signer_fingerprint"
done
mkdir -p "$out"
SOURCE_DATE_EPOCH=$epoch "$here/pack_release.sh" "$stage" "$out/${built_zip##*/}"
echo "signed release: $out/${built_zip##*/}, SHA-256 $(sha256sum "$out/${built_zip##*/}" | cut -d' ' -f1)"
