#!/usr/bin/env bash
# Checks a release zip against this checkout: run it in a checkout of the release's commit.
#
#   verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--build DIR] [--debian-root] [--]
#                     RELEASE.zip
#
# It reads the zip without trusting it: only the release's regular files, each once, are taken; a
# link, a device, a folder, a name twice or a path that leads outside is refused by name, and
# nothing is written outside its scratch folder. It reads the zip's BUILDINFO.txt first: the
# release's commit and time must be this checkout's. Then it builds the release of this checkout's
# last commit from a clean clone (packaging/build_release.sh; in DIR, kept for the next call, with
# --build), on this machine, or with --debian-root in a fresh Debian 12 root with the toolchain
# BUILDINFO.txt names (as root), and compares the toolchain it built with to the release's. Where
# the bytes differ and so do the toolchains, its line names each package that differs, with its
# version here and in the release: that is no forgery, and a rebuild with --debian-root can tell.
# A zip without BUILDINFO.txt (made before there was one) is checked as before, the toolchain
# unknown.
# For each program:
#  - unsigned: it is the program built here, byte for byte;
#  - signed: its signature has exactly one signer and no nested signature, verifies with the key
#    of the one certificate that names that signer and carries the digest of the program's bytes,
#    and with the signature taken off the program is the one built here, byte for byte, the
#    signature being all it adds.
# Then the zip itself, byte for byte: unsigned, it must be the zip built here; signed, the zip
# this checkout packs from its build with the zip's own signatures put on. Where it is not, the
# line names the first difference: an entry, bytes before or after the entries, a comment, or how
# an entry is packed.
# It prints for each program whether it is signed, the signer's subject and the SHA-256
# fingerprint of the signer's certificate. --signer FINGERPRINT (64 hex digits, or 32 pairs with
# colons, either case) requires both programs to be signed with that certificate; --ca FILE
# requires the signer's certificate chain to lead to an authority in FILE (PEM). An empty or
# malformed value is refused, never taken for no requirement. Every path is taken literally. Exits
# 0 only when everything matches, and otherwise 1 with one line that says why. Needs what
# README's Windows build needs, and osslsigncode, openssl and python3.
set -euo pipefail
here=$(cd -- "$(dirname -- "$0")" && pwd)
. "$here/release_signatures.sh"
usage_line="usage: verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--build DIR] [--debian-root] [--] RELEASE.zip"

usage() { fail "$usage_line"; }
value_options="--signer --ca --build"
flag_options="--debian-root"
signer="" ca="" build="" debian_root=false zip=""
parse_options "$@"
take_zip "${arguments[@]}"
required=""
if [ -n "$signer" ]; then
  required=$(fingerprint_key "$signer")
  [ -n "$required" ] ||
    fail "--signer wants a SHA-256 fingerprint: 64 hex digits, or 32 pairs with colons, not '$signer'; $usage_line"
fi
[ -n "$zip" ] || fail "$usage_line"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail_on_signals
take_copy "$zip" "$work/given.zip" "release zip"
if [ -n "$ca" ]; then
  take_copy "$ca" "$work/authority.pem" "authority file"
  openssl x509 -in "$work/authority.pem" -noout 2>/dev/null ||
    fail "--ca '$ca' holds no certificate in PEM; $usage_line"
fi
[ -n "$build" ] || build="$work/build"
head=$(git -C "$here" rev-parse HEAD)
commit=${head:0:12}
epoch=$(release_epoch)

given="$work/zip"
unpack_release "$zip" "$work/given.zip" "$given"
# What the release says it was built with, before anything is built.
release_info="$given/$release_buildinfo"
build_options=()
if [ -f "$release_info" ]; then
  release_commit=$(buildinfo_field Commit "$release_info")
  release_time=$(buildinfo_field "Release time" "$release_info")
  [ "$release_commit" = "$head" ] ||
    fail "$zip was built from commit $release_commit (its BUILDINFO.txt); this checkout is $commit: verify it in a checkout of that commit"
  [ "${release_time%% *}" = "$epoch" ] ||
    fail "$zip has the release time ${release_time%% *} (its BUILDINFO.txt); this checkout's is $epoch: set SOURCE_DATE_EPOCH=${release_time%% *}"
  echo "BUILDINFO.txt: built from $commit on $(buildinfo_field "Debian release" "$release_info")"
else
  echo "BUILDINFO.txt: none; the toolchain that built this release is unknown, and it is checked as a release made before there was one"
fi
if $debian_root; then
  build_options=(--debian-root)
  [ ! -f "$release_info" ] || build_options+=(--buildinfo "$release_info")
fi
built_zip=$("$here/build_release.sh" "${build_options[@]}" "$build" 2>"$work/build.reason") ||
  fail "cannot build the release of $commit here: $(last_line "$work/build.reason")"
sed 's/^build_release.sh: /  /' "$work/build.reason"
unpack_release "$built_zip" "$built_zip" "$work/built"
toolchains=""
if [ -f "$release_info" ]; then
  toolchains=$(toolchain_differences "$work/built/$release_buildinfo" "$release_info")
  if [ -z "$toolchains" ]; then
    echo "toolchain: the release's, package for package"
  else
    echo "toolchain: not the release's: $toolchains"
  fi
fi

# A program that differs from the build is a forgery where the toolchains agree; where they do
# not, that is what to say.
differs() {
  [ -z "$toolchains" ] ||
    fail "$1 differs from the program built from $commit here, and the toolchains differ: $toolchains; rebuild in the release's toolchain with --debian-root"
  fail "$1 differs from the program built from $commit"
}

# The release as this checkout makes it from the given zip's signatures, if any.
stage="$work/expected"
cp -R "$work/built" "$stage"
signed=0
for program in "${release_programs[@]}"; do
  file="$given/$program"
  if ! is_signed "$file" "$work/scratch"; then
    cmp -s "$file" "$work/built/$program" || differs "$program"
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
  cmp -s "$work/stripped.exe" "$work/built/$program" || differs "$program without its signature"
  attach_signature "$work/signature.pem" "$work/built/$program" "$work/attached.exe" &&
    cmp -s "$work/attached.exe" "$file" ||
    fail "$program carries more than its signature and the program built from $commit"
  if [ -n "$required" ] && [ "$(fingerprint_key "$signer_fingerprint")" != "$required" ]; then
    fail "$program is signed by $signer_subject (certificate SHA-256 $signer_fingerprint), not by the required certificate"
  fi
  if [ -n "$ca" ] &&
    ! osslsigncode verify -CAfile "$work/authority.pem" -in "$file" >"$work/verify.log" 2>&1; then
    fail "$program: its signer's certificate does not lead to an authority in $ca"
  fi
  cp "$work/attached.exe" "$stage/$program"
  echo "$program: signed by $signer_subject, certificate SHA-256 $signer_fingerprint;" \
    "without its signature it is the reproducible build of $commit"
done
if [ "$signed" -ne 0 ] && [ "$signed" -ne "${#release_programs[@]}" ]; then
  fail "one program is signed and the other is not"
fi

[ -z "$toolchains" ] ||
  fail "$zip: its BUILDINFO.txt names another toolchain than this one, which builds these very programs: $toolchains; rebuild with --debian-root to check it"
# Packed again from the build, with the zip's own signatures on and, for a release made before
# BUILDINFO.txt, without it.
expected="$built_zip"
[ -f "$release_info" ] || rm "$stage/$release_buildinfo"
if [ "$signed" -ne 0 ] || [ ! -f "$release_info" ]; then
  expected="$work/expected.zip"
  SOURCE_DATE_EPOCH=$epoch "$here/pack_release.sh" "$stage" "$expected" \
    >"$work/pack.log" 2>&1 || fail "cannot pack the release here: $(last_line "$work/pack.log")"
fi
difference=$(python3 "$here/zip_reader.py" compare "$work/given.zip" "$expected") ||
  fail "$zip is not the release of $commit: ${difference:-cannot be compared}"
echo "SHA256SUMS.txt, README.txt, BUILDINFO.txt and the zip itself: as built from $commit"
echo "${0##*/}: $zip is the release of $commit$([ "$signed" -eq 0 ] && echo ", unsigned" || echo ", signed")"
