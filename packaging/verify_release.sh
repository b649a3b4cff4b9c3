#!/usr/bin/env bash
# Checks a release zip against this checkout: run it in a checkout of the release's commit.
#
#   verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--build DIR] RELEASE.zip
#
# Builds the release of this checkout's last commit from a clean clone (packaging/build_release.sh;
# in DIR, kept for the next call, with --build), then checks that the zip holds the release's four
# files and nothing else, that SHA256SUMS.txt is the one the release's packer writes for the
# zip's files, that README.txt is the one built here, and for each program:
#  - unsigned: it is the program built here, byte for byte;
#  - signed: its signature verifies with its signer's key and carries the digest of its bytes, and
#    with the signature taken off it is the program built here, byte for byte, the signature being
#    all it adds.
# It prints for each program whether it is signed, the signer's subject and the SHA-256
# fingerprint of the signer's certificate. --signer FINGERPRINT (hex, colons and case as you like)
# requires both programs to be signed with that certificate; --ca FILE requires the signer's
# certificate chain to lead to an authority in FILE. Exits 0 only when everything matches, and
# otherwise 1 with one line that says why. Needs what README's Windows build needs, and
# osslsigncode and openssl.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/release_signatures.sh"

required="" ca="" build="" zip=""
while [ $# -gt 0 ]; do
  case $1 in
    --signer | --ca | --build)
      [ $# -ge 2 ] || fail "$1 needs a value"
      case $1 in
        --signer) required=$(fingerprint_key "$2") ;;
        --ca) ca=$2 ;;
        --build) build=$2 ;;
      esac
      shift 2
      ;;
    -*) fail "unknown option $1" ;;
    *)
      take_zip "$1"
      shift
      ;;
  esac
done
[ -n "$zip" ] || fail "usage: verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--build DIR] RELEASE.zip"
[ -f "$zip" ] || fail "no release zip $zip"
case $required in *[!0-9a-f]*) fail "--signer wants a SHA-256 fingerprint in hex" ;; esac
[ -z "$required" ] || [ "${#required}" -eq 64 ] || fail "--signer wants a SHA-256 fingerprint: 64 hex digits"
[ -z "$ca" ] || [ -f "$ca" ] || fail "no authority file $ca"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "$build" ] || build="$work/build"
commit=$(git -C "$here" rev-parse --short=12 HEAD)

unpack_release "$zip" "$work/zip"
built_zip=$("$here/build_release.sh" "$build") || fail "cannot build the release of $commit here"
unpack_release "$built_zip" "$work/built"

given="$work/zip"
signed=0
for program in "${release_programs[@]}"; do
  file="$given/$program"
  if ! is_signed "$file" "$work/scratch"; then
    cmp -s "$file" "$work/built/$program" || fail "$program differs from the program built from $commit"
    [ -z "$required" ] || fail "$program is not signed"
    echo "$program: unsigned; it is the reproducible build of $commit"
    continue
  fi
  signed=$((signed + 1))
  rm -f "$work/signature.pem" "$work/stripped.exe"
  osslsigncode extract-signature -pem -in "$file" -out "$work/signature.pem" >/dev/null 2>&1 ||
    fail "$program: cannot read its signature"
  describe_signer "$work/signature.pem" "$work/signer.pem" 2>"$work/reason" ||
    fail "$program: $(cat "$work/reason")"
  digest_matches "$file" || fail "$program: its signature was made for other bytes than its own"
  osslsigncode remove-signature -in "$file" -out "$work/stripped.exe" >/dev/null 2>&1 ||
    fail "$program: cannot take its signature off"
  cmp -s "$work/stripped.exe" "$work/built/$program" ||
    fail "$program without its signature differs from the program built from $commit"
  attach_signature "$work/signature.pem" "$work/built/$program" "$work/attached.exe" &&
    cmp -s "$work/attached.exe" "$file" ||
    fail "$program carries more than its signature and the program built from $commit"
  if [ -n "$required" ] && [ "$(fingerprint_key "$signer_fingerprint")" != "$required" ]; then
    fail "$program is signed by $signer_subject (certificate SHA-256 $signer_fingerprint), not by the required certificate"
  fi
  if [ -n "$ca" ] && ! osslsigncode verify -CAfile "$ca" -in "$file" >"$work/verify.log" 2>&1; then
    fail "$program: its signer's certificate does not lead to an authority in $ca"
  fi
  echo "$program: signed by $signer_subject, certificate SHA-256 $signer_fingerprint;" \
    "without its signature it is the reproducible build of $commit"
done
if [ "$signed" -ne 0 ] && [ "$signed" -ne "${#release_programs[@]}" ]; then
  fail "one program is signed and the other is not"
fi
cmp -s "$given/README.txt" "$work/built/README.txt" ||
  fail "README.txt differs from the one built from $commit"
# The checksums, line for line as the packer writes them for the files as they are in the zip.
: >"$work/sums"
for file in "${release_shipped[@]}"; do
  line="$(cd "$given" && sha256sum "$file")"$'\r'
  grep -qxF "$line" "$given/SHA256SUMS.txt" || fail "SHA256SUMS.txt: no right checksum for $file"
  echo "$line" >>"$work/sums"
done
cmp -s "$work/sums" "$given/SHA256SUMS.txt" ||
  fail "SHA256SUMS.txt holds more than the checksums of the zip's files"
echo "SHA256SUMS.txt and README.txt: as built from $commit"
echo "${0##*/}: $zip is the release of $commit$([ "$signed" -eq 0 ] && echo ", unsigned" || echo ", signed")"
