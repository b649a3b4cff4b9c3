#!/usr/bin/env bash
# The signed release from its published detached signatures and this checkout, with no key: run
# it in a checkout of the release's commit.
#
#   attach_signatures.sh [--build DIR] [--] SIGNATURES OUT
#
# SIGNATURES is the folder sign_release.sh wrote (32-bit/qx17_701.exe.pem, 64-bit/...). Builds the
# release of this checkout's last commit from a clean clone (packaging/build_release.sh; in DIR,
# kept, with --build), puts each signature on the program it was made for, checks that it
# verifies there, and packs OUT/qx17_701-VERSION-windows.zip: the signed release, byte for byte,
# when this is the release's commit. The zip takes its place in OUT only when it is whole: a
# failure or a signal leaves OUT as it was, with one line and exit code 1. Every path is taken
# literally. Needs what verify_release.sh needs.
set -euo pipefail
here=$(cd -- "$(dirname -- "$0")" && pwd)
. "$here/release_signatures.sh"
usage_line="usage: attach_signatures.sh [--build DIR] [--] SIGNATURES OUT"

usage() { fail "$usage_line"; }
value_options="--build"
build=""
parse_options "$@"
[ "${#arguments[@]}" -eq 2 ] && [ -n "${arguments[0]}" ] && [ -n "${arguments[1]}" ] ||
  fail "$usage_line"
signatures=${arguments[0]}
out=${arguments[1]}
[ ! -e "$out" ] || [ -d "$out" ] || fail "OUT '$out' is no folder"

work=$(mktemp -d)
trap 'rm -rf "$work"; cleanup_out' EXIT
fail_on_signals
for program in "${release_programs[@]}"; do
  take_copy "$signatures/$program.pem" "$work/${program%%/*}.pem" "signature"
done
[ -n "$build" ] || build="$work/build"
commit=$(git -C "$here" rev-parse --short=12 HEAD)
epoch=$(release_epoch)

built_zip=$("$here/build_release.sh" "$build" 2>"$work/build.reason") ||
  fail "cannot build the release of $commit here: $(last_line "$work/build.reason")"
name=${built_zip##*/}
stage="$work/stage"
unpack_release "$built_zip" "$built_zip" "$stage"
for program in "${release_programs[@]}"; do
  signature="$work/${program%%/*}.pem"
  describe_signer "$signature" "$work/signer.pem" 2>"$work/reason" ||
    fail "$signatures/$program.pem: $(cat "$work/reason")"
  attach_signature "$signature" "$stage/$program" "$work/signed.exe" ||
    fail "cannot put $signatures/$program.pem on $program"
  digest_matches "$work/signed.exe" ||
    fail "$signatures/$program.pem was not made for the $program built from $commit"
  mv "$work/signed.exe" "$stage/$program"
  echo "$program: signed by $signer_subject, certificate SHA-256 $signer_fingerprint"
done

open_out "$out"
SOURCE_DATE_EPOCH=$epoch "$here/pack_release.sh" "$stage" "$out_staging/$name" >"$work/pack.log" 2>&1 &&
  sync -- "$out_staging/$name" "$out_staging" 2>>"$work/pack.log" ||
  fail "cannot write the signed release into '$out': $(last_line "$work/pack.log")"
close_out "$out" "$name"
echo "signed release: $out/$name, SHA-256 $(sha256sum -- "$out/$name" | cut -d' ' -f1)"
