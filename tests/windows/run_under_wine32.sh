#!/usr/bin/env bash
# The 32-bit Windows program as most service PCs run it, under 32-bit Wine:
#  - in a 32-bit prefix set to Windows XP, everything run_under_wine.sh checks, for the windows32
#    build: the program with no driver and with a device that is not a driver, its version
#    resource, the cross-built test suite, and the 32-bit velk_502.sys with the 32-bit qx17_emu.exe
#    and the unchanged qx17_701.exe, random fault schedules included (SCHEDULES, default 300);
#  - in a 64-bit prefix, the 32-bit qx17_701.exe against the 64-bit velk_502.sys (WoW64).
# 32-bit Wine needs a kernel that runs i386 programs; where tests/linux32/i386_probe.sh says it
# does not, this prints "32-bit Wine: not run: " and the reason, installs nothing and succeeds.
# Otherwise Wine is installed in a Debian 12 root of its own (the multiarch install would upgrade
# many of this machine's packages and, without i386, break its 64-bit Wine), and the checks run
# its Wine through tests/windows/wine_root/. Closes with "32-bit Wine: N of M checks passed".
# Builds the windows32 preset; needs the windows and default presets built, root and debootstrap.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
. tests/windows/checks.sh
. tools/debian_root.sh
# From here on, in the namespaces where the root's mounts are, which the launchers need.
debian_root_work qx17_wine32 "$@"

probe_code=0
probe=$(tests/linux32/i386_probe.sh) || probe_code=$?
if [ "$probe_code" -ne 0 ]; then
  echo "32-bit Wine: not run: $probe"
  exit 0
fi
echo "i386 probe: $probe"

cmake --preset windows32 >/dev/null
cmake --build --preset windows32 >/dev/null
for needed in build/windows32/qx17_701.exe build/windows32/qx17_emu.exe build/windows32/velk_502.sys \
  build/windows32/velk_502_state.exe build/windows32/version_info.exe \
  build/windows/velk_502_state.exe build/windows/velk_502.sys build/default/qx17_emu; do
  [ -f "$needed" ] || { echo "no $needed: build the windows and default presets" >&2; exit 1; }
done

export QX17_CHECK_LOG="$work/checks"
: >"$QX17_CHECK_LOG"

seconds() { date +%s; }

# Debian 12 with the multiarch 32-bit Wine, and this checkout and the checks' own folder at their
# own paths inside.
wine_root() {
  debian_root_create "$work/debian" || return 1
  in_debian_root "export DEBIAN_FRONTEND=noninteractive && dpkg --add-architecture i386 &&
    apt-get update && apt-get install -y --no-install-recommends wine wine32 wine64" \
    </dev/null >"$work/install.log" 2>&1 || {
    tail -n 20 "$work/install.log"
    return 1
  }
  mkdir -p "$work/tmp" && debian_root_bind "$repo" && debian_root_bind "$work/tmp" &&
    in_debian_root "wine --version"
}
start=$(seconds)
check_once "a Debian 12 root with 32-bit Wine" wine_root
echo "The root took $(($(seconds) - start)) s"
if [ "$failures" -ne 0 ]; then
  check_summary "32-bit Wine"
  exit 1
fi

export QX17_WINE_ROOT="$debian_root"
export PATH="$repo/tests/windows/wine_root:$PATH"
export TMPDIR="$work/tmp"

start=$(seconds)
tests/windows/run_under_wine.sh windows32 || true
echo "The 32-bit prefix took $(($(seconds) - start)) s"

# A 64-bit service PC that runs the 32-bit program: Wine's 32-bit layer against the 64-bit driver.
start=$(seconds)
export WINEPREFIX="$work/tmp/prefix64" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wow64_prefix() {
  timeout 300 wineboot -i >"$work/wineboot64.log" 2>&1 || { cat "$work/wineboot64.log"; return 1; }
  timeout 120 wineserver -w
}
check_once "a 64-bit prefix" wow64_prefix
tests/windows/driver_checks.sh wow64 || true
timeout 60 wineserver -k >/dev/null 2>&1 || true
echo "The WoW64 case took $(($(seconds) - start)) s"

check_summary "32-bit Wine"
