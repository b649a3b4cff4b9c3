#!/usr/bin/env bash
# The Windows programs against the kernel-mode emulated driver velk_502.sys under Wine: the
# situations of a run with qx17_701.exe and qx17_emu.exe (console bytes, exit code, page after),
# that the driver answers the run alone, that qx17_emu.exe leaves a port driver it did not
# install, or a service of its name it did not make, as it was and leaves nothing of its own after
# any end of a run, the driver's refusals, then random fault schedules compared between the Linux
# and the Windows qx17_emu.
#   driver_checks.sh [windows]  the 64-bit programs and driver
#   driver_checks.sh windows32  the 32-bit programs and driver, under 32-bit Wine
#   driver_checks.sh wow64      the situations of a run only, with the 32-bit qx17_701.exe against
#                               the 64-bit driver: a 64-bit service PC that runs the 32-bit program
# Called by run_under_wine.sh (or run_under_wine32.sh) inside its prefix; a driver lives only as
# long as the Wine session, so the server is kept alive for the whole script (the port driver's
# stand-in runs across several programs).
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

# The unchanged utility against the driver that the test tool sets up, holds while the utility
# runs, and reads the page of afterwards.
utility_row() {
  local options=$1 expected=$2 page=$3 code=0
  # shellcheck disable=SC2086 # options are words
  timeout 60 wine "$win/velk_502_state.exe" run "$work/page_after" "$utility" $options \
    <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  check_run "$code" "$expected" "$page" "$work/page_after"
}

emu_row() {
  local options=$1 expected=$2 page=$3 code=0
  # shellcheck disable=SC2086
  timeout 60 wine "$win/qx17_emu.exe" $options --quiet --memory-out "$work/page_emu" \
    <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  check_run "$code" "$expected" "$page" "$work/page_emu"
}

# A program started in the background with its input on a FIFO, as a run that waits for Enter:
# held_run_start returns once it asks for the key; held_run_end gives it the line (or, with an
# argument, does that instead) and waits for it, leaving its exit code in held_code.
held_run_start() {
  rm -f "$work/held_in" "$work/held_out"
  mkfifo "$work/held_in"
  exec {held_input}<>"$work/held_in"
  timeout 120 wine "$@" <"$work/held_in" >"$work/held_out" 2>"$work/held_err" &
  held_pid=$!
  for _ in $(seq 600); do
    grep -q 'Press any key' "$work/held_out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the run never asked for the key"
  held_run_end
  return 1
}
held_run_end() {
  if [ "$#" -eq 0 ]; then printf '\n' >&"$held_input"; else "$@"; fi
  held_code=0
  wait "$held_pid" || held_code=$?
  exec {held_input}>&-
}

# The service of qx17_emu's own, while it is registered.
emulator_service='HKLM\System\CurrentControlSet\Services\qx17_emu'
registered_image() {
  timeout 60 wine reg query "$emulator_service" /v ImagePath 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_SZ *//p'
}
# Nothing of the emulator is registered, and the utility meets no driver (or, given, prints the
# console $1).
no_driver_console='\r\nReading QX17... Data format not supported!\r\nPress any key...\r\n'
# ... or, beside the port driver's stand-in, which takes no device-control call:
stand_in_console='\r\nReading QX17... LPT Port error!\r\nPress any key...\r\n'
nothing_left() {
  if timeout 60 wine reg query "$emulator_service" >/dev/null 2>&1; then
    echo "the service qx17_emu is still registered"
    return 1
  fi
  utility_finds "${1:-$no_driver_console}"
}
# qx17_701.exe on its own prints the console $1.
utility_finds() {
  local code=0
  timeout 60 wine "$utility" <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  printf '%b' "$1" >"$work/expected"
  if [ "$code" -ne 0 ] || ! cmp -s "$work/out" "$work/expected"; then
    echo "qx17_701.exe afterwards: exit code $code, console:"
    od -c "$work/out"
    return 1
  fi
}

# qx17_emu.exe starts the velk_502.sys beside it, wherever it was started from, and says so when
# there is none.
clean_console='\r\nReading QX17...OK!\r\nWriting QX17...OK!\r\nPress any key...\r\n'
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
  nothing_left
}
# qx17_emu.exe and its driver copied into a folder below $work; while the run waits for Enter its
# service must start that copy, whose image path ends as the regular expression $2 says (the ANSI
# code page under which reg shows it may not hold the folder's own name).
emu_moved() {
  local folder="$work/$1" image
  mkdir -p "$folder"
  cp "$win/qx17_emu.exe" "$win/velk_502.sys" "$folder/"
  held_run_start "$folder/qx17_emu.exe" --quiet --memory-out "$work/page_emu" || return 1
  image=$(registered_image)
  held_run_end
  cp "$work/held_out" "$work/out"
  cp "$work/held_err" "$work/err"
  check_run "$held_code" "$clean_console" written "$work/page_emu" || return 1
  grep -qE "$2"'\\velk_502\.sys$' <<<"$image" || {
    echo "the service started $image"
    return 1
  }
  nothing_left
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
  local device=$1 may_refuse=$2 input=${3:-$work/line} code=0
  timeout 60 wine "$win/qx17_emu.exe" --quiet --memory-out "$device" <"$input" \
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
# The page never goes where the console text goes or comes from: the file that standard input,
# output or error is, however --memory-out names it, is refused before the run, whether Wine took
# the stream over from the Unix shell (it knows no name or volume for it then) or a Windows
# program opened the file by name and handed it on; so is a FIFO the program reads, under Wine.
memory_out_console() {
  local stream=$1 launch=$2 naming=$3 code=0 target=$work/console_target name handle reason
  local in=$work/line out=$work/out err=$work/err
  rm -f "$target" "$work/console_link"
  case $launch in
    *FIFO*) mkfifo "$target" ;;
    *) printf '\n' >"$target" ;;
  esac
  case $naming in
    path) name=$target ;;
    link) ln -s "$target" "$work/console_link" && name=$work/console_link ;;
    'DOS path') name="Z:${target//\//\\}" ;;
  esac
  case $stream in
    input) in=$target handle=stdin reason="it is where the console input comes from" ;;
    output) out=$target handle=stdout reason="it is where the console text goes" ;;
    error) err=$target handle=stderr reason="it is where the console text goes" ;;
  esac
  local run=(timeout 60 wine "$win/qx17_emu.exe" --no-driver --quiet --memory-out "$name")
  case $launch in
    *FIFO*)
      printf '\n' >"$target" &
      "${run[@]}" <"$in" >"$out" 2>"$err" || code=$?
      wait $!
      ;;
    'from the shell') "${run[@]}" <"$in" >"$out" 2>"$err" || code=$? ;;
    *)
      # The tool's own streams stay put; the program's one stream is the file.
      timeout 60 wine "$win/named_stream.exe" "$handle" "$target" "${run[@]:3}" \
        <"$work/line" >"$work/out" 2>"$work/err" || code=$?
      if [ "$stream" = error ]; then err=$target; fi
      ;;
  esac
  if [ "$code" -ne 2 ] ||
    [ "$(tr -d '\r' <"$err")" != "qx17_emu: --memory-out: cannot write '$name': $reason" ] ||
    { [ -f "$target" ] && cmp -s "$target" "$work/page_default"; }; then
    echo "exit code $code; standard error:"
    od -c "$err" | head -n 8
    return 1
  fi
}
# stream | what gives the program that stream | how --memory-out names it
console_cases=(
  "input|from the shell|path"
  "output|from the shell|link"
  "error|from the shell|DOS path"
  "input|from a Windows program|link"
  "output|from a Windows program|DOS path"
  "error|from a Windows program|path"
  "input|a FIFO from the shell|path"
)
# The page keeps the old file's access control list as Windows shows it (file_security.exe), one
# unlike a new file's: Everyone may do nothing, or may read and write.
show_access() { timeout 60 wine "$win/file_security.exe" show "$1" | tr -d '\r'; }
memory_out_keeps_access() {
  local everyone=$1 code=0 fresh owner group before after
  printf 'old' >"$work/fresh"
  printf 'old' >"$work/guarded"
  fresh=$(show_access "$work/fresh") || return 1
  owner=${fresh#O:} owner=${owner%%G:*}
  group=${fresh#*G:} group=${group%%D:*}
  timeout 60 wine "$win/file_security.exe" set \
    "O:${owner}G:${group}D:(A;;FA;;;SY)(A;;FA;;;$owner)$everyone" "$work/guarded" || return 1
  before=$(show_access "$work/guarded") || return 1
  if [ "$before" = "$fresh" ]; then
    echo "the list given is a new file's, so this check could not fail: $before"
    return 1
  fi
  timeout 60 wine "$win/qx17_emu.exe" --no-driver --quiet --memory-out "$work/guarded" \
    <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  after=$(show_access "$work/guarded") || return 1
  if [ "$code" -ne 0 ] || ! cmp -s "$work/guarded" "$work/page_default" ||
    [ "$after" != "$before" ]; then
    echo "exit code $code; the list before, then after:"
    printf '  %s\n' "$before" "$after"
    cat "$work/err"
    return 1
  fi
  echo "  $after"
}
# Found before the run, as on Linux: a file with another name (a hard link), or a folder; each
# is left as it was.
memory_out_refused() {
  local kind=$1 code=0 target=$work/refused reason kept=true
  rm -rf "$target" "$work/refused_other"
  case $kind in
    link)
      printf 'old' >"$target"
      ln "$target" "$work/refused_other"
      reason="it has 1 other name (hard links), which would keep the old page: give the page a file"
      reason+=" of its own"
      ;;
    folder) mkdir "$target" && reason="Is a directory" ;;
  esac
  timeout 60 wine "$win/qx17_emu.exe" --no-driver --quiet --memory-out "$target" \
    <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  case $kind in
    link) [ "$(cat "$target")" = old ] && [ "$(stat -c %h "$target")" = 2 ] || kept=false ;;
    folder) [ -z "$(ls -A "$target")" ] || kept=false ;;
  esac
  reason="qx17_emu: --memory-out: cannot write '$target': $reason"
  if [ "$code" -ne 2 ] || [ -s "$work/out" ] || ! $kept ||
    [ "$(tr -d '\r' <"$work/err")" != "$reason" ]; then
    echo "exit code $code, the $kind kept: $kept; standard error:"
    cat "$work/err"
    return 1
  fi
}
# Ctrl+C, Ctrl+Break or the closing console window while the run waits for Enter: the temporary
# file made beside the target before the run is gone, the old file whole.
memory_out_interrupted() {
  local how=$1 folder=$work/interrupted
  rm -rf "$folder"
  mkdir "$folder"
  printf 'old' >"$folder/page"
  held_run_start "$win/qx17_emu.exe" --no-driver --quiet --memory-out "$folder/page" || return 1
  if [ "$(find "$folder" -name '.page.*' | wc -l)" -ne 1 ]; then
    held_run_end
    echo "no temporary file beside the page while the run waits: $(ls -A "$folder")"
    return 1
  fi
  held_run_end timeout 60 wine "$win/console_event.exe" "$how" qx17_emu.exe
  if [ "$(ls -A "$folder")" != page ] || [ "$(cat "$folder/page")" != old ]; then
    echo "afterwards the folder holds: $(ls -A "$folder")"
    return 1
  fi
}
if [ "$mode" != wow64 ]; then
  check "$bits: qx17_emu.exe --memory-out NUL" memory_out_device NUL must_write
  # The null device takes the page even when standard input comes from it (its end is the Enter).
  check "$bits: qx17_emu.exe --memory-out NUL, standard input from it too" \
    memory_out_device NUL must_write /dev/null
  for device in CON LPT1 lpt1.bin; do
    check "$bits: qx17_emu.exe --memory-out $device, written or refused before the run" \
      memory_out_device "$device" may_refuse
  done
  check "$bits: qx17_emu.exe --memory-out through a link writes the linked file" memory_out_link
  check "$bits: qx17_emu.exe --memory-out to a read-only file refused before the run" \
    memory_out_read_only
  check "$bits: qx17_emu.exe --memory-out to a file with a hard link refused before the run" \
    memory_out_refused link
  check "$bits: qx17_emu.exe --memory-out to a folder refused before the run" \
    memory_out_refused folder
  for how in ctrl-c ctrl-break close; do
    check "$bits: qx17_emu.exe --memory-out leaves no temporary file after $how" \
      memory_out_interrupted "$how"
  done
  for row in "${console_cases[@]}"; do
    IFS='|' read -r stream launch naming <<<"$row"
    check "$bits: qx17_emu.exe --memory-out to its standard $stream ($launch, $naming) refused" \
      memory_out_console "$stream" "$launch" "$naming"
  done
  check "$bits: qx17_emu.exe --memory-out keeps a list that lets Everyone do nothing" \
    memory_out_keeps_access ""
  check "$bits: qx17_emu.exe --memory-out keeps a list that lets Everyone read and write" \
    memory_out_keeps_access "(A;;FRFW;;;WD)"
fi

# Two runs at once share the one kernel driver: the second is refused before it runs, and the
# first keeps its own instrument (a page of 00 bytes) while the second asked for one of FF.
two_runs_at_once() {
  local second_code=0
  head -c 256 /dev/zero >"$work/page_00"
  head -c 256 /dev/zero | tr '\0' '\377' >"$work/page_ff"
  cp "$work/page_00" "$work/page_00_written"
  printf '\x55\x00' | dd of="$work/page_00_written" bs=1 seek=32 conv=notrunc status=none
  rm -f "$work/page_first" "$work/page_second"
  held_run_start "$win/qx17_emu.exe" --quiet --memory-in "$work/page_00" \
    --memory-out "$work/page_first" || return 1
  timeout 60 wine "$win/qx17_emu.exe" --quiet --memory-in "$work/page_ff" \
    --memory-out "$work/page_second" <"$work/line" >"$work/out" 2>"$work/err" || second_code=$?
  held_run_end
  sed 's/^/  second run: /' "$work/err"
  [ "$second_code" -eq 3 ] && [ ! -s "$work/out" ] && [ ! -e "$work/page_second" ] &&
    grep -qF "another qx17_emu run holds the emulated driver" "$work/err" || return 1
  cp "$work/held_out" "$work/out"
  cp "$work/held_err" "$work/err"
  check_run "$held_code" "$clean_console" 00_written "$work/page_first"
}

# The WoW64 case is the utility's own: the rest checks the tools and the driver of one build.
if [ "$mode" = wow64 ]; then
  [ "$failures" -eq 0 ]
  exit
fi

check "$bits: a second qx17_emu.exe while the first waits for Enter is refused, exit code 3" \
  two_runs_at_once

# While a run holds the driver it answers that run alone: qx17_701.exe started meanwhile from
# elsewhere gets no answer (on Windows its open fails; Wine opens a device without waiting for its
# driver, and then every call fails), and the run's console, report and page are a lone run's.
"$linux/qx17_emu" <"$work/line" >/dev/null 2>"$work/report_alone"
someone_else_meanwhile() {
  local code=0
  rm -f "$work/page_first"
  case $1 in
    qx17_emu) held_run_start "$win/qx17_emu.exe" --memory-out "$work/page_first" || return 1 ;;
    harness) held_run_start "$win/velk_502_state.exe" run "$work/page_first" "$utility" || return 1 ;;
  esac
  timeout 60 wine "$utility" <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  held_run_end
  if [ "$code" -ne 0 ] || { ! printf '%b' "$no_driver_console" | cmp -s - "$work/out" &&
    ! printf '%b' "$stand_in_console" | cmp -s - "$work/out"; }; then
    echo "qx17_701.exe meanwhile: exit code $code, console:"
    od -c "$work/out"
    return 1
  fi
  cp "$work/held_out" "$work/out"
  cp "$work/held_err" "$work/err"
  check_run "$held_code" "$clean_console" written "$work/page_first" || return 1
  if [ "$1" = qx17_emu ] && ! tr -d '\r' <"$work/held_err" | cmp -s - "$work/report_alone"; then
    echo "the run's report is not a lone run's:"
    tr -d '\r' <"$work/held_err" | diff "$work/report_alone" - || true
    return 1
  fi
}
for holder in qx17_emu harness; do
  check "$bits: qx17_701.exe started while a run ($holder) waits for Enter gets no answer" \
    someone_else_meanwhile "$holder"
done

# A port driver installed here, by a stand-in of one that the checks register and remove with sc,
# as an installer would, or a service of the emulator's name that no run of it made: qx17_emu.exe
# refuses to run, with exit code 3 and one line, with or without --no-driver, and leaves it exactly
# as it was: its registry key, its state, and what the utility meets afterwards.
stand_in_image="Z:$(pwd -P)/$win/port_driver_stand_in.sys"
stand_in_image=${stand_in_image//\//\\}
service_snapshot() {
  {
    timeout 60 wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$1" /s
    timeout 60 wine sc query "$1"
  } 2>&1 | tr -d '\r'
}
# The stand-in as a kernel driver, under its own display name or the one a run gives its service,
# or a user-mode service.
register_service() {
  case $2 in
    stand-in) timeout 60 wine sc create "$1" type= kernel start= demand binPath= "$stand_in_image" ;;
    stand-in-as-emulator)
      timeout 60 wine sc create "$1" type= kernel start= demand binPath= "$stand_in_image" \
        displayname= "qx17_emu emulated port driver"
      ;;
    user-mode)
      timeout 60 wine sc create "$1" type= own start= demand binPath= 'C:\windows\notepad.exe' \
        displayname= "Another program's service"
      ;;
  esac
}
port_driver_line() { echo "a port driver is installed here ($1); qx17_emu.exe does not run beside it"; }
other_service_line='a service qx17_emu that qx17_emu.exe did not make is installed here; qx17_emu.exe does not run beside it'
service_left_alone() {
  local service=$1 kind=$2 started=$3 line=$4 console=$5 options code result=0
  register_service "$service" "$kind" >/dev/null || { echo "cannot register $service"; return 1; }
  if [ "$started" = started ]; then timeout 60 wine sc start "$service" >/dev/null; fi
  service_snapshot "$service" >"$work/service_before"
  printf 'qx17_emu: %s\n' "$line" >"$work/expected_err"
  for options in --quiet "--quiet --no-driver"; do
    code=0
    # shellcheck disable=SC2086 # options are words
    timeout 60 wine "$win/qx17_emu.exe" $options <"$work/line" >"$work/out" 2>"$work/err" ||
      code=$?
    if [ "$code" -ne 3 ] || [ -s "$work/out" ] ||
      ! cmp -s <(tr -d '\r' <"$work/err") "$work/expected_err"; then
      echo "qx17_emu.exe $options: exit code $code, standard error:"
      cat "$work/err"
      result=1
    fi
    if ! service_snapshot "$service" | cmp -s - "$work/service_before"; then
      echo "after qx17_emu.exe $options the service $service is not as it was:"
      service_snapshot "$service" | diff "$work/service_before" - || true
      result=1
    fi
    if [ "$service" = qx17_emu ]; then
      utility_finds "$console" || result=1
    else
      nothing_left "$console" || result=1
    fi
  done
  if [ "$started" = started ]; then timeout 60 wine sc stop "$service" >/dev/null; fi
  timeout 60 wine sc delete "$service" >/dev/null
  return "$result"
}
# what | service | kind | started or registered only | the line | qx17_701.exe's console beside it
foreign_services=(
  "a port driver (velk_502, started)|velk_502|stand-in|started|$(port_driver_line "service velk_502")|$stand_in_console"
  "a port driver (velk_502, registered)|velk_502|stand-in|registered|$(port_driver_line "service velk_502")|$no_driver_console"
  "a port driver (port_stand_in, started)|port_stand_in|stand-in|started|$(port_driver_line 'device \\.\velk_502')|$stand_in_console"
  "another program's user-mode service qx17_emu|qx17_emu|user-mode|registered|$other_service_line|$no_driver_console"
  "another kernel driver as qx17_emu, started|qx17_emu|stand-in|started|$other_service_line|$stand_in_console"
  "another driver as qx17_emu under a run's display name|qx17_emu|stand-in-as-emulator|registered|$other_service_line|$no_driver_console"
)
for row in "${foreign_services[@]}"; do
  IFS='|' read -r what service kind started line console <<<"$row"
  check "$bits: qx17_emu.exe beside $what refuses it, exit code 3, and leaves it as it was" \
    service_left_alone "$service" "$kind" "$started" "$line" "$console"
done

# A run's service that another program holds open (a services console) is deleted only when that
# program lets go: the next run says so, changing nothing, and once it lets go a run goes ahead.
being_deleted_line='qx17_emu: the driver service qx17_emu is still being deleted: another program holds it open (a Services window, for one); close it and run again'
service_being_deleted() {
  local code=0 holder result=0
  rm -f "$work/release" "$work/holder_out"
  held_run_start "$win/qx17_emu.exe" --quiet || return 1
  timeout 120 wine "$win/velk_502_state.exe" hold-service qx17_emu "$work/release" \
    >"$work/holder_out" 2>&1 &
  holder=$!
  for _ in $(seq 300); do
    grep -q holding "$work/holder_out" 2>/dev/null && break
    sleep 0.1
  done
  held_run_end
  grep -q holding "$work/holder_out" || { echo "the service was never held"; result=1; }
  [ "$held_code" -eq 0 ] || { echo "the first run: exit code $held_code"; result=1; }
  timeout 60 wine "$win/qx17_emu.exe" --quiet <"$work/line" >"$work/out" 2>"$work/err" || code=$?
  if [ "$code" -ne 3 ] || [ -s "$work/out" ] ||
    [ "$(tr -d '\r' <"$work/err")" != "$being_deleted_line" ]; then
    echo "the run meanwhile: exit code $code, standard error:"
    cat "$work/err"
    result=1
  fi
  : >"$work/release"
  wait "$holder" || { echo "the holder failed:"; cat "$work/holder_out"; result=1; }
  emu_row "" "$clean_console" written || result=1
  nothing_left || result=1
  return "$result"
}
check "$bits: a run while the last run's service is still being deleted names it, exit code 3" \
  service_being_deleted

# However a qx17_emu.exe run ends, nothing of the emulator is registered or running afterwards
# and the utility meets no driver. A run killed outright cannot remove its service; nothing
# answers as \\.\velk_502 all the same, and the next run takes that service over and removes it.
# Killed as a crash ends it: nothing of the program runs any more.
kill_outright() {
  local pid
  pid=$(unix_pid "$1") || { echo "no $1 runs in this prefix"; return 1; }
  kill -KILL "$pid"
}
run_ends() {
  local how=$1 expected_code=$2 code=0
  case $how in
    console-fails)
      timeout 60 wine "$win/qx17_emu.exe" --quiet <&- >"$work/out" 2>"$work/err" || code=$?
      ;;
    driver-fails)
      mkdir -p "$work/no_driver_file"
      cp "$win/qx17_emu.exe" "$work/no_driver_file/"
      printf 'not a driver' >"$work/no_driver_file/velk_502.sys"
      timeout 60 wine "$work/no_driver_file/qx17_emu.exe" --quiet <"$work/line" >"$work/out" \
        2>"$work/err" || code=$?
      ;;
    *)
      held_run_start "$win/qx17_emu.exe" --quiet || return 1
      case $how in
        enter) held_run_end ;;
        taskkill) held_run_end timeout 60 wine taskkill /F /IM qx17_emu.exe ;;
        kill) held_run_end kill_outright qx17_emu.exe ;;
        *) held_run_end timeout 60 wine "$win/console_event.exe" "$how" qx17_emu.exe ;;
      esac
      code=$held_code
      cp "$work/held_err" "$work/err"
      ;;
  esac
  sed 's/^/  /' "$work/err"
  if [ "$expected_code" != - ] && [ "$code" -ne "$expected_code" ]; then
    echo "exit code $code"
    return 1
  fi
  case $how in
    taskkill | kill)
      utility_finds "$no_driver_console" || return 1
      emu_row "" "$clean_console" written || return 1
      ;;
  esac
  nothing_left
}
# name | how the run ends | its exit code (- where Wine's default handling decides)
endings=(
  "ended with Enter|enter|0"
  "whose console fails (input closed)|console-fails|1"
  "whose driver fails to start (a velk_502.sys that is no driver)|driver-fails|3"
  "ended by Ctrl+C while it waits for Enter|ctrl-c|-"
  "ended by Ctrl+Break while it waits for Enter|ctrl-break|-"
  "ended by the closing of its console window while it waits for Enter|close|-"
  "ended by taskkill /F while it waits for Enter, then a clean run|taskkill|-"
  "killed outright (SIGKILL) while it waits for Enter, then a clean run|kill|-"
)
for row in "${endings[@]}"; do
  IFS='|' read -r name how expected_code <<<"$row"
  check "$bits: nothing of qx17_emu.exe is left after a run $name" \
    run_ends "$how" "$expected_code"
done

# The private configuration code refuses malformed records and callers without write access.
refusals_hold() {
  local code=0
  timeout 60 wine "$win/velk_502_state.exe" refusals >"$work/refusals.out" 2>&1 || code=$?
  cat "$work/refusals.out"
  [ "$code" -eq 0 ]
}
check "$bits: the driver refuses malformed configuration records, read-only callers and other processes" \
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
check "$bits: after every run above, nothing of qx17_emu.exe is left" nothing_left

[ "$failures" -eq 0 ]
