#!/usr/bin/env bash
# The release rebuilt the way a third party checks it years later: in a fresh Debian 12 root with
# the toolchain its BUILDINFO.txt names (verify_release.sh --debian-root).
#  - This machine's own release: the root's build must give the same bytes where the versions
#    agree, and otherwise name each package that differs, with both versions.
#  - A release whose BUILDINFO.txt names a version that this machine's mirror does not have: the
#    rebuild names that package, and the verdict names the toolchains' difference.
# Closes with "Debian root build: N of M checks passed". As root; needs what verify_release.sh
# needs, and debootstrap.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/windows/checks.sh

out=build/debian_root_build
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
export QX17_CHECK_LOG="$out/checks"
: >"$QX17_CHECK_LOG"
zip=$(packaging/build_release.sh "$out/host")
echo "this machine's release: SHA-256 $(sha256sum "$zip" | cut -d' ' -f1)"

# verify_release.sh --debian-root on a zip; its output in $out/$1.log.
rebuilt() {
  local name=$1 zip=$2 code=0 start
  start=$(date +%s)
  packaging/verify_release.sh --debian-root "$zip" >"$out/$name.log" 2>&1 || code=$?
  sed 's/^/  /' "$out/$name.log"
  echo "  the root build took $(($(date +%s) - start)) s"
  return "$code"
}

same_bytes_or_named() {
  if rebuilt own "$zip"; then
    echo "  the same bytes: $(sha256sum "$zip" | cut -d' ' -f1)"
    return 0
  fi
  # Not the same bytes: only a named difference of toolchains may explain it.
  tail -n 1 "$out/own.log" | grep -qE 'toolchains differ: |names another toolchain than this one'
}
check_once "this machine's release rebuilt in a Debian root: the same bytes, or each package that differs named" \
  same_bytes_or_named

# make at a version no Debian mirror has.
unavailable_version() {
  local stage="$out/unavailable.files" version
  rm -rf "$stage"
  mkdir -p "$stage"
  unzip -q "$zip" -d "$stage"
  version=$(sed -n 's/\r$//; s/^Package: make //p' "$stage/BUILDINFO.txt")
  sed -i 's/^Package: make .*\r$/Package: make 4.3-1\r/' "$stage/BUILDINFO.txt"
  packaging/pack_release.sh "$stage" "$out/unavailable.zip"
  ! rebuilt unavailable "$out/unavailable.zip" &&
    grep -qF "not on this machine's mirror: make 4.3-1 (it has " "$out/unavailable.log" &&
    tail -n 1 "$out/unavailable.log" | grep -qF "make $version here, 4.3-1 in the release"
}
check_once "a version this machine's mirror lacks is named, and so is the toolchains' difference" \
  unavailable_version

check_summary "Debian root build"
