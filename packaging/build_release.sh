#!/usr/bin/env bash
# Builds the unsigned release of this checkout's last commit in a folder of its own, from a clean
# clone, so that nothing uncommitted and no earlier build can reach it:
#   build_release.sh [--debian-root [--buildinfo BUILDINFO.txt]] DIR
# Prints the path of the release zip (DIR/src/build/release/qx17_701-VERSION-windows.zip). When DIR
# already holds the same build (commit, release time and toolchain), it is used as it is.
#
# --debian-root builds in a fresh Debian 12 root instead (tests/debian_root.sh; as root), with the
# toolchain that --buildinfo names: each package at the version the release's BUILDINFO.txt
# gives, where this machine's Debian mirror still has it. Each one it cannot get is named on
# standard error, and the current version is taken instead. Without --buildinfo, the mirror's
# current versions. The root is removed afterwards. QX17_DEBIAN_MIRROR names another Debian
# mirror, such as a snapshot of the archive of the release's date, for versions that this
# machine's mirror no longer has; QX17_DEBIAN_SECURITY_MIRROR then names its security suite.
#
# A failure is one line on standard error and exit code 1. Needs git, cmake, make, zip and
# Debian's g++-mingw-w64-i686 and g++-mingw-w64-x86-64; with --debian-root, debootstrap instead.
set -euo pipefail
here=$(cd -- "$(dirname -- "$0")" && pwd)
. "$here/release_signatures.sh"
usage_line="usage: build_release.sh [--debian-root [--buildinfo BUILDINFO.txt]] DIR"
usage() { fail "$usage_line"; }

flag_options="--debian-root"
value_options="--buildinfo"
debian_root=false buildinfo=""
parse_options "$@"
root=$debian_root  # tests/debian_root.sh, sourced below, takes the name for its root
[ "${#arguments[@]}" -eq 1 ] && [ -n "${arguments[0]}" ] || fail "$usage_line"
[ -z "$buildinfo" ] || $root || fail "--buildinfo goes with --debian-root; $usage_line"
[ -z "$buildinfo" ] || [ -f "$buildinfo" ] || fail "no BUILDINFO.txt '$buildinfo'"
dir=$(realpath -m -- "${arguments[0]}")
checkout=$(cd -- "$here/.." && pwd)
commit=$(git -C "$checkout" rev-parse HEAD)
epoch=$(release_epoch)
src="$dir/src"

# What the build in DIR was made of; a build of anything else is made again.
how="commit $commit, release time $epoch, "
if $root; then
  how+="in a Debian root, $([ -n "$buildinfo" ] && sha256sum <"$buildinfo" | cut -d' ' -f1 || echo "current") toolchain"
else
  how+="on this machine"
fi
if [ "$(cat "$dir/built" 2>/dev/null)" = "$how" ] &&
  [ -n "$(ls "$src"/build/release/qx17_701-*-windows.zip 2>/dev/null)" ]; then
  ls "$src"/build/release/qx17_701-*-windows.zip
  exit 0
fi

rm -rf "$src" "$dir/built"
mkdir -p -- "$dir"
git clone -q --no-checkout "$checkout" "$src"
git -C "$src" checkout -q --detach "$commit"
build='cmake --preset windows32 -DQX17_BUILD_TESTS=OFF &&
  cmake --build --preset windows32 --target qx17_701 &&
  cmake --preset release && cmake --build --preset release --target qx17_701 &&
  cpack --preset release'

if ! $root; then
  (cd "$src" && SOURCE_DATE_EPOCH=$epoch bash -c "$build") >"$dir/build.log" 2>&1 ||
    fail "the release of $commit did not build: $(last_line "$dir/build.log") (log: $dir/build.log)"
else
  [ "$(id -u)" -eq 0 ] || fail "--debian-root needs root"
  . "$checkout/tests/debian_root.sh"
  debian_root_work qx17_release_root
  {
    debian_root_create "$work/debian" || exit 1
    mirror=$(debian_root_mirror)
    # The point releases' and security updates' versions too, as this machine sees them.
    security=${QX17_DEBIAN_SECURITY_MIRROR:-}
    [ -n "${QX17_DEBIAN_MIRROR:-}" ] || security=${security:-${mirror%/debian*}/debian-security}
    {
      printf 'deb %s bookworm main\ndeb %s bookworm-updates main\n' "$mirror" "$mirror"
      [ -z "$security" ] || printf 'deb %s bookworm-security main\n' "$security"
    } >"$debian_root/etc/apt/sources.list"
    # A snapshot of the archive is past its Valid-Until date, and is still what was released.
    in_debian_root "apt-get -o Acquire::Check-Valid-Until=false update"
  } </dev/null >"$dir/build.log" 2>&1 ||
    fail "no Debian 12 root for the build: $(last_line "$dir/build.log") (log: $dir/build.log)"
  # Each package this build records, at the release's version where the mirror has it. What
  # BUILDINFO.txt says goes into a command in the root only when it is a Debian version.
  specs=()
  for package in $("$here/buildinfo.sh" --packages); do
    version=""
    [ -z "$buildinfo" ] ||
      version=$(sed -n "s/\r\$//; s/^Package: $package \([^ ]*\)\$/\1/p" "$buildinfo" | head -n 1)
    [ -z "$version" ] || [[ $version =~ ^[0-9][A-Za-z0-9.+~:-]*$ ]] || {
      echo "build_release.sh: BUILDINFO.txt gives $package no Debian version ('$version'); built with the mirror's" >&2
      version=""
    }
    available=$(in_debian_root "apt-cache madison $package" 2>/dev/null |
      awk -F'|' '{ gsub(/ /, "", $2); print $2 }' | sort -u | tr '\n' ' ')
    if [ -z "$version" ]; then
      specs+=("$package")
    elif [[ " $available" == *" $version "* ]]; then
      specs+=("$package=$version")
    else
      echo "build_release.sh: not on this machine's mirror: $package $version (it has ${available% }); built with its version instead" >&2
      specs+=("$package")
    fi
  done
  in_debian_root "DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    --allow-downgrades git ${specs[*]}" </dev/null >>"$dir/build.log" 2>&1 ||
    fail "the release's toolchain did not install in the Debian root: $(last_line "$dir/build.log") (log: $dir/build.log)"
  debian_root_bind "$dir"
  in_debian_root "cd $(printf %q "$src") && export SOURCE_DATE_EPOCH=$epoch && $build" </dev/null \
    >>"$dir/build.log" 2>&1 ||
    fail "the release of $commit did not build in the Debian root: $(last_line "$dir/build.log") (log: $dir/build.log)"
fi
echo "$how" >"$dir/built"
ls "$src"/build/release/qx17_701-*-windows.zip
