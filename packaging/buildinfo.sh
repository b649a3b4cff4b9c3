#!/usr/bin/env bash
# What the release is built with, for BUILDINFO.txt in the release zip: the commit, the release's
# time, the Debian release, and the exact version of every package whose files go into the
# programs' or the zip's bytes. Nothing in it varies between two builds with the same toolchain.
#
#   buildinfo.sh             prints BUILDINFO.txt, CR LF line ends, as the release ships it
#   buildinfo.sh --packages  prints the names of those packages, one a line
#
# The release's time is SOURCE_DATE_EPOCH, or else the time of this checkout's last commit. Needs
# git and dpkg-query.
set -euo pipefail
here=$(cd -- "$(dirname -- "$0")" && pwd)
. "$here/release_signatures.sh"

# The cross compilers of the posix flavour the build uses, with their run-times, binutils and the
# mingw-w64 headers and libraries the programs link statically; CMake and make, which drive the
# build; zip, which packs the release.
packages=(
  binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64
  cmake
  cmake-data
  g++-mingw-w64-i686-posix
  g++-mingw-w64-x86-64-posix
  gcc-mingw-w64-base
  gcc-mingw-w64-i686-posix
  gcc-mingw-w64-i686-posix-runtime
  gcc-mingw-w64-x86-64-posix
  gcc-mingw-w64-x86-64-posix-runtime
  make
  mingw-w64-common
  mingw-w64-i686-dev
  mingw-w64-x86-64-dev
  zip
)

if [ "${1:-}" = --packages ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
[ $# -eq 0 ] || fail "usage: buildinfo.sh [--packages]"

epoch=$(release_epoch)
commit=$(git -C "$here" rev-parse HEAD 2>/dev/null) || commit="unknown (no git checkout)"
if [ -n "$(git -C "$here" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit, with changes that are not committed"
fi
debian="unknown"
if [ -r /etc/os-release ]; then
  debian=$(. /etc/os-release && echo "${NAME:-?} ${VERSION_ID:-?} (${VERSION_CODENAME:-?})")
fi
{
  echo "How this release of the QX17 service utility was built. The same commit, built at the"
  echo "same release time with these package versions, gives the same bytes."
  echo
  echo "Commit: $commit"
  echo "Release time: $epoch ($(TZ=UTC date -d "@$epoch" '+%Y-%m-%d %H:%M:%S UTC'), SOURCE_DATE_EPOCH)"
  echo "Debian release: $debian"
  for package in "${packages[@]}"; do
    version=$(dpkg-query -W -f '${db:Status-Abbrev}${Version}' "$package" 2>/dev/null) || version=""
    case $version in
      ii*) echo "Package: $package ${version#ii }" ;;
      *) echo "Package: $package (not installed)" ;;
    esac
  done
} | sed 's/$/\r/'
