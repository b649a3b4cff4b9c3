#!/usr/bin/env bash
# Runs the Windows build under Wine: the program with no driver and with a device name that is not
# a driver, the cross-built test suite, then the programs against the kernel-mode emulated driver.
# Expects the windows and the default presets to have been built.
# Everything goes through files, not pipes: Wine's background processes can hold a pipe open.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/windows/wine_retry.sh

build=build/windows
exe="$build/qx17_701.exe"
[ -f "$exe" ] || { echo "no $exe: build the windows preset first" >&2; exit 1; }

work=$(mktemp -d)
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
finish() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

timeout 300 wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
timeout 120 wineserver -w

failures=0

# Runs the program with one line of input; compares standard output byte for byte and the exit code.
run_matches() {
  local name=$1 expected=$2
  printf '\n' >"$work/in"
  local code=0
  timeout 120 wine "$exe" <"$work/in" >"$work/out" 2>"$work/err" || code=$?
  printf '%b' "$expected" >"$work/expected"
  if [ "$code" -eq 0 ] && cmp -s "$work/out" "$work/expected"; then
    echo "PASS $name"
  else
    echo "FAIL $name: exit code $code; expected then got:"
    od -c "$work/expected"
    od -c "$work/out"
    cat "$work/err"
    return 1
  fi
}
expect_run() { twice run_matches "$@" || failures=$((failures + 1)); }

expect_run "no port driver" \
  '\r\nReading QX17... Data format not supported!\r\nPress any key...\r\n'

# A device name that opens but is no driver: every DeviceIoControl fails.
: >"$work/not_a_driver"
ln -s "$work/not_a_driver" "$WINEPREFIX/dosdevices/velk_502"
expect_run "device that is not a driver" \
  '\r\nReading QX17... LPT Port error!\r\nPress any key...\r\n'
rm "$WINEPREFIX/dosdevices/velk_502"

# The version resource as Windows Explorer's Properties show it, for both programs of the release
# (the 32-bit one when the windows32 preset was built).
version_matches() {
  local exe=$1 code=0
  timeout 120 wine "$build/version_info.exe" "$exe" >"$work/version" 2>&1 || code=$?
  if [ "$code" -eq 0 ] && cmp -s <(tr -d '\r' <"$work/version") "$work/version_expected"; then
    echo "PASS version resource of $exe:"
    tr -d '\r' <"$work/version" | sed 's/^/  /'
  else
    echo "FAIL version resource of $exe (exit code $code):"
    cat "$work/version"
    return 1
  fi
}
version=$(sed -n 's/^project(qx17_701 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
for program in "$build/qx17_701.exe:64" build/windows32/qx17_701.exe:32; do
  exe=${program%:*}
  bits=${program##*:}
  [ -f "$exe" ] || { echo "SKIP version resource of $exe: not built"; continue; }
  printf '%s\n' "File version: $version.0" "ProductName: QX17 service utility" \
    "FileDescription: Services the QX17 instrument on the first parallel port ($bits-bit)" \
    "FileVersion: $version" "ProductVersion: $version" >"$work/version_expected"
  twice version_matches "$exe" || failures=$((failures + 1))
done

# The same rule as twice, for each test.
ctest --preset windows --repeat until-pass:2 || failures=$((failures + 1))

# The kernel-mode emulated driver; its random schedules compare with the Linux build's qx17_emu.
driver_start=$(date +%s)
tests/windows/driver_checks.sh || failures=$((failures + 1))
echo "Driver checks took $(($(date +%s) - driver_start)) s"

echo "$failures failed of the Windows checks"
[ "$failures" -eq 0 ]
