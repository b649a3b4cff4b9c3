#!/usr/bin/env bash
# The release built in a fresh Debian 12 root with a given toolchain, for packaging/release/
# (build_release.sh and verify_release.sh with --debian-root); as root:
#   build_in_debian_root.sh CHECKOUT COMMIT EPOCH OUT PACKAGE[=VERSION]...
# Makes the root from this machine's Debian mirror with the point-release and security suites
# (QX17_DEBIAN_MIRROR and QX17_DEBIAN_SECURITY_MIRROR name others, such as snapshots of the
# archive of the release's date), installs each package at its version where the mirror has it
# and otherwise at the mirror's, saying so in a line that starts "note: ", clones COMMIT of
# CHECKOUT into the root, builds the release there with packaging/release/ and copies the zip
# into OUT. Its output is the build's log. The root goes at the end, whatever ends the run.
set -euo pipefail
# shellcheck source=../tools/debian_root.sh
. "$(dirname -- "$0")/../tools/debian_root.sh"
debian_root_work qx17_release_root "$@"
checkout=$1 commit=$2 epoch=$3 out=$4
shift 4

debian_root_create "$work/debian" </dev/null
mirror=$(debian_root_mirror)
security=${QX17_DEBIAN_SECURITY_MIRROR:-}
[ -n "${QX17_DEBIAN_MIRROR:-}" ] || security=${security:-${mirror%/debian*}/debian-security}
{
  printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$mirror" "$mirror"
  [ -z "$security" ] || printf 'deb %s bookworm-security main\n' "$security"
} >"$debian_root/etc/apt/sources.list"
# A snapshot of the archive is past its Valid-Until date, and is still what was released.
in_debian_root "apt-get -o Acquire::Check-Valid-Until=false update" </dev/null

specs=()
for wanted in "$@"; do
  package=${wanted%%=*}
  version=${wanted#"$package"}
  version=${version#=}
  if [ -n "$version" ]; then
    available=$(in_debian_root "apt-cache madison $(printf %q "$package")" </dev/null |
      awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -u | tr '\n' ' ')
    if [[ " $available" != *" $version "* ]]; then
      echo "note: not on this machine's mirror: $package $version (it has ${available% });" \
        "built with its version instead"
      wanted=$package
    fi
  fi
  specs+=("$wanted")
done
in_debian_root "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  --allow-downgrades python3 $(printf '%q ' "${specs[@]}")" </dev/null

git clone -q --no-checkout -- "$checkout" "$debian_root/build/src"
git -C "$debian_root/build/src" checkout -q --detach "$commit"
built=0
in_debian_root "cd /build && /usr/bin/python3 -I -B src/packaging/release compile /build \
  $(printf %q "$commit") $(printf %q "$epoch")" </dev/null >"$work/compile.out" 2>&1 || built=$?
cat "$debian_root/build/build.log" "$work/compile.out" 2>/dev/null || true
[ "$built" -eq 0 ]
cp -- "$debian_root"/build/qx17_701-*-windows.zip "$out/"
