#!/usr/bin/env bash
# Builds the unsigned release of this checkout's last commit in a folder of its own, from a clean
# clone, so that nothing uncommitted and no earlier build can reach it:
#   build_release.sh DIR
# Prints the path of the release zip (DIR/src/build/release/qx17_701-VERSION-windows.zip). When DIR
# already holds the build of the same commit, it is used as it is. Needs git, cmake, make, zip and
# Debian's g++-mingw-w64-i686 and g++-mingw-w64-x86-64.
set -euo pipefail
[ $# -eq 1 ] && [ -n "$1" ] || {
  echo "usage: build_release.sh DIR" >&2
  exit 1
}
dir=$(realpath -m -- "$1")
checkout=$(cd -- "$(dirname -- "$0")/.." && pwd)
commit=$(git -C "$checkout" rev-parse HEAD)
src="$dir/src"

built() {
  [ "$(git -C "$src" rev-parse HEAD 2>/dev/null)" = "$commit" ] &&
    [ -n "$(ls "$src"/build/release/qx17_701-*-windows.zip 2>/dev/null)" ]
}

if ! built; then
  rm -rf "$src"
  mkdir -p -- "$dir"
  git clone -q --no-checkout "$checkout" "$src"
  git -C "$src" checkout -q --detach "$commit"
  (
    cd "$src"
    cmake --preset windows32 -DQX17_BUILD_TESTS=OFF
    cmake --build --preset windows32 --target qx17_701
    cmake --preset release
    cmake --build --preset release --target qx17_701
    cpack --preset release
  ) >"$dir/build.log" 2>&1 || {
    echo "build_release.sh: the release of $commit did not build: $(grep -v '^[[:space:]]*$' "$dir/build.log" | tail -n 1) (log: $dir/build.log)" >&2
    exit 1
  }
fi
ls "$src"/build/release/qx17_701-*-windows.zip
