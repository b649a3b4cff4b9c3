#!/usr/bin/env bash
# The Windows programs against the kernel-mode emulated driver velk_502.sys under Wine: the
# situations of a run with qx17_701.exe and qx17_emu.exe (console bytes, exit code, page after),
# the driver's refusals, then random fault schedules compared between the Linux and the Windows
# qx17_emu.
#   driver_checks.sh [windows]  the 64-bit programs and driver
#   driver_checks.sh windows32  the 32-bit programs and driver, under 32-bit Wine
#   driver_checks.sh wow64      the situations of a run only, with the 32-bit qx17_701.exe against
#                               the 64-bit driver: a 64-bit service PC that runs the 32-bit program
# Called by run_under_wine.sh (or run_under_wine32.sh) inside its prefix; a driver lives only as
# long as the Wine session, so the server is kept alive for the whole script.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/windows/checks.sh

mode=${1:-windows}
case $mode in
  windows) win=build/windows utility=build/windows/qx17_701.exe bits="64-bit" ;;
  windows32) win=build/windows32 utility=build/windows32/qx17_701.exe bits="32-bit" ;;
  wow64) win=build/windows utility=build/windows32/qx17_701.exe
    bits="WoW64: 32-bit program, 64-bit driver" ;;
  *) echo "driver_checks.sh: windows, windows32 or wow64, not '$mode'" >&2; exit 2 ;;
esac
linux=build/default
schedules=${SCHEDULES:-300}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Persistent, so the driver outlives each program; fails harmlessly when the server already is.
timeout 60 wineserver -p || true
printf '\n' >"$work/line"

# The page every emulated instrument starts with (byte at address a is 255 - a), and after a clean
# run.
page_bytes() {
  local a escaped=""
  for ((a = 0; a < 256; a++)); do
    local b=$((255 - a))
    [ "$a" -eq 32 ] && [ "$1" = written ] && b=$((0x55))
    [ "$a" -eq 33 ] && [ "$1" = written ] && b=0
    escaped+=$(printf '\\x%02x' "$b")
  done
  printf '%b' "$escaped"
}
page_bytes default >"$work/page_default"
page_bytes written >"$work/page_written"

state() { timeout 60 wine "$win/velk_502_state.exe" "$@" >"$work/state.out" 2>&1 || {
  cat "$work/state.out"
  return 1
}; }

# name | options | expected console (printf %b) | page afterwards: default, written or none
rows=(
  "everything succeeds||\\r\\nReading QX17...OK!\\r\\nWriting QX17...OK!\\r\\nPress any key...\\r\\n|written"
  "no port driver|--no-driver|\\r\\nReading QX17... Data format not supported!\\r\\nPress any key...\\r\\n|none"
  "block read fails with status 1|--status 6=1|\\r\\nReading QX17... Signal not found!\\r\\nPress any key...\\r\\n|default"
  "first write fails with 2, retry succeeds|--status 20=2|\\r\\nReading QX17...OK!\\r\\nWriting QX17...OK!\\r\\nPress any key...\\r\\n|written"
  "both writes fail, the second with 3|--status 20=2 --status 34=3|\\r\\nReading QX17...OK!\\r\\nWriting QX17... LPT Port error!\\r\\nPress any key...\\r\\n|written"
  "block read call refused|--refuse 7|\\r\\nReading QX17... LPT Port error!\\r\\nPress any key...\\r\\n|default"
)

check_run() {
  local code=$1 expected=$2 page=$3 page_file=$4
  printf '%b' "$expected" >"$work/expected"
  if [ "$code" -ne 0 ]; then
    echo "exit code $code"
    cat "$work/err"
  elif ! cmp -s "$work/out" "$work/expected"; then
    echo "console bytes differ:"
    od -c "$work/out"
  elif [ "$page" != none ] && ! cmp -s "$page_file" "$work/page_$page"; then
    echo "page afterwards differs"
  else
    return 0
  fi
  return 1
}

# The unchanged utility against the driver set up by the test tool, which then reads the page.
utility_row() {
  local options=$1 expected=$2 page=$3 code=0
  # shellcheck disable=SC2086 # options are words
  state configure $options || { echo "cannot set up the driver"; return 1; }
  timeout 60 wine "$utility" <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  if [ "$page" != none ] && ! state page "$work/page_after"; then
    echo "cannot read the page"
    return 1
  fi
  check_run "$code" "$expected" "$page" "$work/page_after"
}

emu_row() {
  local options=$1 expected=$2 page=$3 code=0
  # shellcheck disable=SC2086
  timeout 60 wine "$win/qx17_emu.exe" $options --quiet --memory-out "$work/page_emu" \
    <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  check_run "$code" "$expected" "$page" "$work/page_emu"
}

# qx17_emu.exe starts the velk_502.sys beside it, wherever it was started from, and says so when
# there is none; run first, before anything has registered the driver service in this prefix.
clean_console='\r\nReading QX17...OK!\r\nWriting QX17...OK!\r\nPress any key...\r\n'
registered_image() {
  timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Services\velk_502' /v ImagePath \
    2>/dev/null | tr -d '\r' | sed -n 's/.*REG_SZ *//p'
}
emu_without_driver() {
  local code=0
  mkdir -p "$work/lonely"
  cp "$win/qx17_emu.exe" "$work/lonely/"
  timeout 60 wine "$work/lonely/qx17_emu.exe" --quiet <"$work/line" >"$work/out" 2>"$work/err" ||
    code=$?
  if [ "$code" -ne 3 ] || [ -s "$work/out" ] ||
    ! grep -qF "lonely\\velk_502.sys' beside this program" "$work/err"; then
    echo "exit code $code:"
    cat "$work/err"
    return 1
  fi
}
# qx17_emu.exe and its driver copied into a folder below $work; the service must start that copy,
# whose image path ends as the regular expression $2 says (the ANSI code page under which reg
# shows it may not hold the folder's own name).
emu_moved() {
  local folder="$work/$1" code=0
  mkdir -p "$folder"
  cp "$win/qx17_emu.exe" "$win/velk_502.sys" "$folder/"
  timeout 60 wine "$folder/qx17_emu.exe" --quiet --memory-out "$work/page_emu" \
    <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  check_run "$code" "$clean_console" written "$work/page_emu" || return 1
  registered_image | grep -qE "$2"'\\velk_502\.sys$' || {
    echo "the service starts $(registered_image)"
    return 1
  }
}
# Below $work, a path of more than 260 characters under Windows.
long_folder=long
while [ "${#long_folder}" -lt 240 ]; do long_folder+=/folder_of_a_deep_tree_of_folders; done
if [ "$mode" != wow64 ]; then
  check "$bits: qx17_emu.exe with no velk_502.sys beside it names the file, exit code 3" \
    emu_without_driver
  check "$bits: qx17_emu.exe where velk_502.sys is, after that" emu_row "" "$clean_console" written
  check "$bits: qx17_emu.exe and velk_502.sys moved to another folder start from there" \
    emu_moved moved '\\moved'
  check "$bits: ... to a folder named outside the ANSI code page" \
    emu_moved "unicode/Прибор" '\\unicode\\[^\\]+'
  check "$bits: ... to a folder whose path is longer than 260 characters" \
    emu_moved "$long_folder" "${long_folder//\//\\\\}"
  check "$bits: qx17_emu.exe back where it was built starts its own driver again" \
    emu_row "" "$clean_console" written
fi

for row in "${rows[@]}"; do
  IFS='|' read -r name options expected page <<<"$row"
  check "$bits: qx17_701.exe, $name" utility_row "$options" "$expected" "$page"
  if [ "$mode" != wow64 ]; then
    check "$bits: qx17_emu.exe, $name" emu_row "$options" "$expected" "$page"
  fi
done

# The signed program of the release, when tests/signed_release.sh left it (QX17_SIGNED_RELEASE):
# its signature must not keep it from running as the unsigned one does.
if [ -n "${QX17_SIGNED_RELEASE:-}" ]; then
  case $utility in
    build/windows32/*) utility="$QX17_SIGNED_RELEASE/signed32.exe" ;;
    *) utility="$QX17_SIGNED_RELEASE/signed64.exe" ;;
  esac
  IFS='|' read -r name options expected page <<<"${rows[0]}"
  check "$bits: signed qx17_701.exe, $name" utility_row "$options" "$expected" "$page"
fi
# --memory-out at the edges: a device name is written directly or refused before the run, a link
# is followed and stays a link, and a read-only file is refused before the run and stays so.
memory_out_device() {
  local device=$1 may_refuse=$2 code=0
  timeout 60 wine "$win/qx17_emu.exe" --quiet --memory-out "$device" <"$work/line" \
    >"$work/out" 2>"$work/err" || code=$?
  printf '%b' "$clean_console" >"$work/expected"
  if { [ "$code" -eq 0 ] && cmp -s "$work/out" "$work/expected"; } ||
    { [ "$may_refuse" = may_refuse ] && [ "$code" -eq 2 ] && [ ! -s "$work/out" ]; }; then
    sed "s/^/  $device: /" "$work/err"
    return 0
  fi
  echo "exit code $code:"
  cat "$work/err"
  return 1
}
memory_out_link() {
  local code=0
  printf 'old' >"$work/linked_page"
  ln -sfn "$work/linked_page" "$work/link"
  timeout 60 wine "$win/qx17_emu.exe" --quiet --memory-out "$work/link" <"$work/line" \
    >"$work/out" 2>"$work/err" || code=$?
  check_run "$code" "$clean_console" written "$work/linked_page" || return 1
  [ -L "$work/link" ] || { echo "the link was replaced"; return 1; }
}
memory_out_read_only() {
  local code=0
  printf 'old' >"$work/read_only"
  chmod 444 "$work/read_only"
  timeout 60 wine "$win/qx17_emu.exe" --quiet --memory-out "$work/read_only" <"$work/line" \
    >"$work/out" 2>"$work/err" || code=$?
  if [ "$code" -ne 2 ] || [ -s "$work/out" ] || [ "$(cat "$work/read_only")" != old ] ||
    [ "$(stat -c %a "$work/read_only")" != 444 ]; then
    echo "exit code $code:"
    cat "$work/err"
    return 1
  fi
  cat "$work/err"
}
if [ "$mode" != wow64 ]; then
  check "$bits: qx17_emu.exe --memory-out NUL" memory_out_device NUL must_write
  for device in CON LPT1 lpt1.bin; do
    check "$bits: qx17_emu.exe --memory-out $device, written or refused before the run" \
      memory_out_device "$device" may_refuse
  done
  check "$bits: qx17_emu.exe --memory-out through a link writes the linked file" memory_out_link
  check "$bits: qx17_emu.exe --memory-out to a read-only file refused before the run" \
    memory_out_read_only
fi

# Two runs at once share the one kernel driver: the second is refused before it runs, and the
# first keeps its own instrument (a page of 00 bytes) while the second asked for one of FF.
two_runs_at_once() {
  local first_code=0 second_code=0 first
  head -c 256 /dev/zero >"$work/page_00"
  head -c 256 /dev/zero | tr '\0' '\377' >"$work/page_ff"
  cp "$work/page_00" "$work/page_00_written"
  printf '\x55\x00' | dd of="$work/page_00_written" bs=1 seek=32 conv=notrunc status=none
  rm -f "$work/first_in" "$work/page_first" "$work/page_second"
  mkfifo "$work/first_in"
  exec {first}<>"$work/first_in"
  timeout 120 wine "$win/qx17_emu.exe" --quiet --memory-in "$work/page_00" \
    --memory-out "$work/page_first" <"$work/first_in" >"$work/first_out" 2>"$work/first_err" &
  local pid=$!
  for _ in $(seq 600); do
    grep -q 'Press any key' "$work/first_out" 2>/dev/null && break
    sleep 0.1
  done
  timeout 60 wine "$win/qx17_emu.exe" --quiet --memory-in "$work/page_ff" \
    --memory-out "$work/page_second" <"$work/line" >"$work/out" 2>"$work/err" || second_code=$?
  printf '\n' >&"$first"
  exec {first}>&-
  wait "$pid" || first_code=$?
  sed 's/^/  second run: /' "$work/err"
  [ "$second_code" -eq 3 ] && [ ! -s "$work/out" ] && [ ! -e "$work/page_second" ] &&
    grep -qF "another qx17_emu run holds the emulated driver" "$work/err" || return 1
  cp "$work/first_out" "$work/out"
  cp "$work/first_err" "$work/err"
  check_run "$first_code" "$clean_console" 00_written "$work/page_first"
}

# The WoW64 case is the utility's own: the rest checks the tools and the driver of one build.
if [ "$mode" = wow64 ]; then
  [ "$failures" -eq 0 ]
  exit
fi

check "$bits: a second qx17_emu.exe while the first waits for Enter is refused, exit code 3" \
  two_runs_at_once

# The private configuration code refuses malformed records and callers without write access.
refusals_hold() {
  local code=0
  timeout 60 wine "$win/velk_502_state.exe" refusals >"$work/refusals.out" 2>&1 || code=$?
  cat "$work/refusals.out"
  [ "$code" -eq 0 ]
}
check "$bits: the driver refuses malformed configuration records and read-only callers" \
  refusals_hold

# The Windows qx17_emu with the options of one schedule, against the Linux run just made.
schedule_alike() {
  local windows_code=0
  rm -f "$work/page_windows"
  timeout 60 wine "$win/qx17_emu.exe" "$@" --memory-out "$work/page_windows" \
    <"$work/line" >"$work/out_windows" 2>"$work/err_windows" || windows_code=$?
  if [ "$linux_code" -ne "$windows_code" ] || ! cmp -s "$work/out_linux" "$work/out_windows" ||
    ! cmp -s "$work/page_linux" "$work/page_windows"; then
    echo "DIFFER: $* (exit codes $linux_code and $windows_code)"
    cat "$work/err_windows"
    return 1
  fi
}

# Random fault schedules, the same options and page for both: same console bytes, same exit
# code, same page afterwards.
RANDOM=20261211
statuses=(1 2 3 5 37 255 0)
start=$(date +%s)
differ=0
for ((n = 1; n <= schedules; n++)); do
  escaped=""
  for ((a = 0; a < 256; a++)); do escaped+=$(printf '\\x%02x' $((RANDOM % 256))); done
  printf '%b' "$escaped" >"$work/page_in"
  options=(--quiet --memory-in "$work/page_in")
  used=" "
  for ((k = RANDOM % 4; k > 0; k--)); do
    call=$((1 + RANDOM % 40))
    case "$used" in *" $call "*) continue ;; esac
    used+="$call "
    if ((RANDOM % 5 == 0)); then
      options+=(--refuse "$call")
    else
      options+=(--status "$call=${statuses[RANDOM % ${#statuses[@]}]}")
    fi
  done
  case $((RANDOM % 20)) in
    0) options+=(--no-driver) ;;
    1) options+=(--data-format 0x0906) ;;
    2) options+=(--driver-version 5.1) ;;
  esac
  linux_code=0
  rm -f "$work/page_linux"
  "$linux/qx17_emu" "${options[@]}" --memory-out "$work/page_linux" <"$work/line" \
    >"$work/out_linux" 2>"$work/err_linux" || linux_code=$?
  schedule_alike "${options[@]}" || {
    echo "RETRY once under Wine: schedule $n"
    schedule_alike "${options[@]}"
  } || differ=$((differ + 1))
done
echo "$schedules random fault schedules took $(($(date +%s) - start)) s; $differ differ"
schedules_alike() { [ "$differ" -eq 0 ]; }
check_once "$bits: $schedules random fault schedules alike on Linux and Windows" schedules_alike

[ "$failures" -eq 0 ]
