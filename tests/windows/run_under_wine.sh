#!/usr/bin/env bash
# Runs a Windows build under Wine: the program with no driver and with a device name that is not
# a driver, its version resource, the cross-built test suite, then the programs against the
# kernel-mode emulated driver.
#   run_under_wine.sh            the 64-bit build (windows preset) in a 64-bit prefix
#   run_under_wine.sh windows32  the 32-bit build in a 32-bit prefix set to Windows XP; needs a
#                                32-bit Wine (run_under_wine32.sh provides one)
# Expects that preset and the default one to have been built. Closes with "WHO: N of M checks
# passed", unless a caller that set QX17_CHECK_LOG counts the checks itself.
# Everything goes through files, not pipes: Wine's background processes can hold a pipe open.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/windows/checks.sh

preset=${1:-windows}
case $preset in
  windows) bits=64 ;;
  windows32) bits=32 ;;
  *) echo "run_under_wine.sh: windows or windows32, not '$preset'" >&2; exit 2 ;;
esac
build=build/$preset
exe="$build/qx17_701.exe"
[ -f "$exe" ] || { echo "no $exe: build the $preset preset first" >&2; exit 1; }

work=$(mktemp -d)
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
summary=false
if [ -z "${QX17_CHECK_LOG:-}" ]; then
  export QX17_CHECK_LOG="$work/checks"
  summary=true
fi
finish() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

if [ "$bits" -eq 32 ]; then export WINEARCH=win32; fi
timeout 300 wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; exit 1; }
timeout 120 wineserver -w

# The oldest Windows the 32-bit program is made for, as Wine's version setting.
windows_xp() {
  timeout 120 winecfg -v winxp >"$work/winecfg.log" 2>&1 || { cat "$work/winecfg.log"; return 1; }
  timeout 120 wine reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion' \
    /v CurrentVersion >"$work/reg.out" 2>&1 || { cat "$work/reg.out"; return 1; }
  grep -qE 'CurrentVersion[[:space:]]+REG_SZ[[:space:]]+5\.1' "$work/reg.out" ||
    { cat "$work/reg.out"; return 1; }
}
if [ "$bits" -eq 32 ]; then
  check "32-bit prefix set to Windows XP (version 5.1)" windows_xp
fi

# Runs the program with one line of input; compares standard output byte for byte and the exit code.
run_matches() {
  local expected=$1
  printf '\n' >"$work/in"
  local code=0
  timeout 120 wine "$exe" <"$work/in" >"$work/out" 2>"$work/err" || code=$?
  printf '%b' "$expected" >"$work/expected"
  if [ "$code" -ne 0 ] || ! cmp -s "$work/out" "$work/expected"; then
    echo "exit code $code; expected then got:"
    od -c "$work/expected"
    od -c "$work/out"
    cat "$work/err"
    return 1
  fi
}

check "qx17_701.exe ($bits-bit), no port driver" run_matches \
  '\r\nReading QX17... Data format not supported!\r\nPress any key...\r\n'

# A device name that opens but is no driver: every DeviceIoControl fails.
: >"$work/not_a_driver"
ln -s "$work/not_a_driver" "$WINEPREFIX/dosdevices/velk_502"
check "qx17_701.exe ($bits-bit), device that is not a driver" run_matches \
  '\r\nReading QX17... LPT Port error!\r\nPress any key...\r\n'
rm "$WINEPREFIX/dosdevices/velk_502"

# A console that fails: the line on standard error gives the reason as it reads elsewhere, where
# the C library alone would say "Invalid argument".
console_fails() {
  local expected=$1 program=$2 code=0
  shift 2
  case $expected in
    *write*)
      # A pipe whose reader has gone before the program starts.
      rm -f "$work/fifo"
      mkfifo "$work/fifo"
      (exec 0<"$work/fifo") &
      exec {pipe}>"$work/fifo"
      wait $!
      timeout 120 wine "$program" "$@" <"$work/in" 1>&"$pipe" 2>"$work/err" || code=$?
      exec {pipe}>&-
      ;;
    *) timeout 120 wine "$program" "$@" <&- >"$work/out" 2>"$work/err" || code=$? ;;
  esac
  if [ "$code" -ne 1 ] || [ "$(tr -d '\r' <"$work/err")" != "$expected" ]; then
    echo "exit code $code, standard error:"
    cat "$work/err"
    return 1
  fi
}
printf '\n' >"$work/in"
check "qx17_701.exe ($bits-bit), output into a pipe without reader" console_fails \
  "qx17_701: console write failed: Broken pipe" "$exe"
check "qx17_701.exe ($bits-bit), input closed" console_fails \
  "qx17_701: console read failed: Bad file descriptor" "$exe"
check "qx17_emu.exe ($bits-bit), output into a pipe without reader" console_fails \
  "qx17_emu: console write failed: Broken pipe" "$build/qx17_emu.exe" --no-driver --quiet
check "qx17_emu.exe ($bits-bit), input closed" console_fails \
  "qx17_emu: console read failed: Bad file descriptor" "$build/qx17_emu.exe" --no-driver --quiet

# A pipe in PIPE_NOWAIT mode, as a POSIX-layer shell leaves one, held back by nowait_pipe.exe until
# the check lets it go: an output pipe that is full, or an input pipe with no line yet. The
# program must come to rest while it waits (its process uses under 5% of a second of processor
# time over a second), and afterwards give exactly the bytes and exit code of a run on plain
# files. A program that gave up would end at once; one that tried again and again would not rest.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
comes_to_rest() {
  local pid before after
  for _ in $(seq 15); do
    sleep 1
    pid=$(unix_pid "$1") || continue
    before=$(cpu_ticks "$pid") || continue
    sleep 1
    after=$(cpu_ticks "$pid") || continue
    if [ $((after - before)) -lt 5 ]; then return 0; fi
  done
  echo "$1 never came to rest while the pipe was held"
  return 1
}
waits_on_nowait_pipe() {
  local stream=$1 program=$2 code=0 expected_code=0 rested=0
  shift 2
  timeout 120 wine "$program" "$@" <"$work/in" >"$work/expected_out" 2>"$work/expected_err" ||
    expected_code=$?
  rm -f "$work/release"
  timeout 120 wine "$build/nowait_pipe.exe" "$stream" "$work/release" "$program" "$@" \
    <"$work/in" >"$work/out" 2>"$work/err" &
  local pid=$!
  comes_to_rest "${program##*/}" || rested=1
  : >"$work/release"
  wait "$pid" || code=$?
  # Both end with 0, as a run on plain files with its line does: compared only with each other, a
  # fault in both (a write that went through taken for a failed one) would pass.
  if [ "$expected_code" -ne 0 ] || [ "$code" -ne 0 ] ||
    ! cmp -s "$work/out" "$work/expected_out" || ! cmp -s "$work/err" "$work/expected_err"; then
    echo "exit code $code (a plain run: $expected_code); output, then standard error:"
    od -c "$work/out" | head -n 8
    cat "$work/err"
    return 1
  fi
  return "$rested"
}
# program | stream | options
nowait_cases=(
  "qx17_701.exe|stdout|"
  "qx17_701.exe|stdin|"
  "qx17_emu.exe|stdout|--quiet"
  "qx17_emu.exe|stdin|--quiet"
  "qx17_emu.exe|stderr|"
)
for row in "${nowait_cases[@]}"; do
  IFS='|' read -r program stream options <<<"$row"
  # shellcheck disable=SC2086 # options are words
  check "$program ($bits-bit) ${options:+$options }waits asleep on a PIPE_NOWAIT $stream held back" \
    waits_on_nowait_pipe "$stream" "$build/$program" $options
done

# The version resource as Windows Explorer's Properties show it, read by the version_info.exe of
# this build: of both programs of the release under 64-bit Wine (the 32-bit one when the windows32
# preset was built), of the 32-bit one under 32-bit Wine.
version_matches() {
  local program=$1 code=0
  timeout 120 wine "$build/version_info.exe" "$program" >"$work/version" 2>&1 || code=$?
  if [ "$code" -ne 0 ] || ! cmp -s <(tr -d '\r' <"$work/version") "$work/version_expected"; then
    echo "exit code $code; read:"
    cat "$work/version"
    return 1
  fi
  tr -d '\r' <"$work/version" | sed 's/^/  /'
}
version=$(sed -n 's/^project(qx17_701 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
programs=("$exe:$bits")
if [ "$bits" -eq 64 ]; then programs+=(build/windows32/qx17_701.exe:32); fi
for program in "${programs[@]}"; do
  path=${program%:*}
  program_bits=${program##*:}
  [ -f "$path" ] || { echo "SKIP version resource of $path: not built"; continue; }
  printf '%s\n' "File version: $version.0" "ProductName: QX17 service utility" \
    "FileDescription: Services the QX17 instrument on the first parallel port ($program_bits-bit)" \
    "FileVersion: $version" "ProductVersion: $version" >"$work/version_expected"
  check "version resource of $path, read under $bits-bit Wine" version_matches "$path"
done

# The signed release's programs, when tests/signed_release.sh left them in the folder that
# QX17_SIGNED_RELEASE names: what Windows makes of their signatures. The signer's root is a
# throwaway one, which WinVerifyTrust is not asked to trust.
trust_is() {
  local expected=$1 program=$2 code=0
  timeout 120 wine "$build/verify_trust.exe" "$program" >"$work/trust" 2>&1 || code=$?
  tr -d '\r' <"$work/trust" >"$work/trust.lf"
  if [ "$code" -ne 0 ] || [ "$(cat "$work/trust.lf")" != "$expected" ]; then
    echo "expected $expected; exit code $code, got:"
    cat "$work/trust.lf"
    return 1
  fi
}
signed=${QX17_SIGNED_RELEASE:-}
if [ -n "$signed" ]; then
  check "WinVerifyTrust under $bits-bit Wine: signed 32-bit program" \
    trust_is "0x00000000 signed" "$signed/signed32.exe"
  check "WinVerifyTrust under $bits-bit Wine: signed 64-bit program" \
    trust_is "0x00000000 signed" "$signed/signed64.exe"
  check "WinVerifyTrust under $bits-bit Wine: signed program with one byte changed" \
    trust_is "0x80096010 TRUST_E_BAD_DIGEST" "$signed/tampered.exe"
  check "WinVerifyTrust under $bits-bit Wine: unsigned 32-bit program" \
    trust_is "0x800b0100 TRUST_E_NOSIGNATURE" build/windows32/qx17_701.exe
  check "WinVerifyTrust under $bits-bit Wine: unsigned 64-bit program" \
    trust_is "0x800b0100 TRUST_E_NOSIGNATURE" build/windows/qx17_701.exe
fi

# One Wine process per test; ctest gives each test its second try itself. The test lists are
# made anew under this Wine: one that cannot run the programs lists no tests, and an empty list
# passes.
test_suite() {
  rm -f "$build"/tests/*_tests.cmake
  ctest --preset "$preset" --repeat until-pass:2 >"$work/ctest.out" 2>&1 || true
  grep -vE '^ *([0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|Start +[0-9]+:)' "$work/ctest.out" || true
  local list empty=""
  for list in "$build"/tests/*_tests.cmake; do
    if grep -qE '^set\( *[a-z0-9_]+_TESTS\)' "$list"; then empty+=" ${list##*/}"; fi
  done
  if [ -n "$empty" ]; then
    echo "no tests listed under Wine:$empty"
    return 1
  fi
  grep -qE '^100% tests passed, 0 tests failed out of [0-9]+' "$work/ctest.out"
}
check_once "cross-built test suite ($bits-bit), one Wine process per test" test_suite

# The kernel-mode emulated driver; its random schedules compare with the Linux build's qx17_emu.
driver_start=$(date +%s)
tests/windows/driver_checks.sh "$preset" || true
echo "Driver checks took $(($(date +%s) - driver_start)) s"

if $summary; then check_summary "$bits-bit Wine"; fi
# Every check, this script's and the driver checks', is in the log; fail if any failed there.
! grep -q '^FAIL ' "$QX17_CHECK_LOG"
