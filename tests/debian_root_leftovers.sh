#!/usr/bin/env bash
# tools/debian_root.sh as a hostile tester tries it. Each case runs in a mount namespace of its
# own, with a /var/tmp of its own and a host folder holding a canary file that must survive. The
# roots are bare folders holding just what a process needs (debootstrap is stood in for), with
# the real mounts and binds.
#  - Each way a run can end (its script exits or fails; TERM, HUP or SIGKILL to its script;
#    SIGKILL to its process 1): while it runs, its mounts exist in its own namespace alone; after,
#    no mount and no process of it is left, and its folder is gone, at once or, after SIGKILL to
#    its script, with the next run.
#  - What the next run's sweep must leave: a dead run's folder with a mount below its real path
#    (/var/tmp reached through a link; mount points whose names hold a newline or a literal \056,
#    which must not be taken for others outside the folder), and every folder whose lock it cannot
#    take: a live run in a PID namespace of its own, a link, another user's folder. Next to each, a
#    dead run's folder that it must remove.
#  - What a stopped start or sweep leaves, which the next sweep must finish: a run's folder made
#    but not yet locked (empty, or as the last version left it, a lock file not yet named), a
#    folder part removed, and a sweep ended by TERM in the middle of its rm -rf. A live run whose
#    new folder a sweep takes in that moment goes on in another.
#  - debian_root_remove in the middle of a run.
# Closes with "Debian root leftovers: N of M checks passed". As root.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
. tools/debian_root.sh
. tests/windows/checks.sh

name=qx17_leftover_test
canary="the host keeps this"

# A run as a script makes one: its root, the host folder bound in, a process in the root. Writes
# its folder, its PID namespace and how many mounts below its folder its own namespace holds to
# READY, then takes lines on standard input: "exit N", or "remove", which writes to READY.removed
# whether the root went with its mounts and processes.
as_run() {
  local ready=$1 line left
  debian_root_work "$name" run "$ready"
  debian_root_create "$work/debian" >/dev/null
  debian_root_bind "$host"
  in_debian_root "sleep 600 >/dev/null 2>&1 &"
  printf '%s\n' "$work" "$(readlink /proc/self/ns/pid)" \
    "$(grep -cF "$work/" /proc/self/mountinfo)" >"$ready.part"
  mv "$ready.part" "$ready"
  while read -r line; do
    case $line in
      remove)
        debian_root_remove
        left=$(grep -F "$work/" /proc/self/mountinfo || true)
        for pid in /proc/[0-9]*; do
          case $(readlink "$pid/root" 2>/dev/null) in
            "$work"/*) left+=" process ${pid#/proc/}" ;;
          esac
        done
        if [ -e "$work/debian" ]; then left+=" the folder"; fi
        echo "${left:-nothing left}" >"$ready.removed"
        ;;
      exit\ *) exit "${line#exit }" ;;
    esac
  done
}

# Starts a run (under the command in front, if any) with a pipe to its standard input (to_run) and
# waits until it is ready: run_pid, run_ready, run_work, run_pidns, run_mounts.
start_run() {
  local info
  run_ready="$dir/ready.$RANDOM"
  mkfifo "$dir/input"
  "$@" "$self" run "$run_ready" <"$dir/input" >>"$dir/run.log" 2>&1 &
  run_pid=$!
  exec {to_run}>"$dir/input"
  rm "$dir/input"
  for _ in $(seq 300); do
    if [ -s "$run_ready" ]; then
      mapfile -t info <"$run_ready"
      run_work=${info[0]} run_pidns=${info[1]} run_mounts=${info[2]}
      return 0
    fi
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/run.log"
  return 1
}

# Ends the run's input and waits for it; run_status.
end_run() {
  exec {to_run}>&-
  run_status=0
  wait "$run_pid" || run_status=$?
}

next_run() {
  "$self" next >>"$dir/run.log" 2>&1
}

# A folder as a dead run leaves it: no lock held on it, something in it, and an hour old, so that
# no rule of age could spare it. With "bound", the host folder bound below it in this namespace.
dead_folder() {
  mkdir -p "$1"
  : >"$1/debootstrap.log"
  if [ "${2:-}" = bound ]; then
    mkdir -p "$1/debian/root$host"
    mount --bind "$host" "$1/debian/root$host"
  fi
  touch -d '1 hour ago' "$1"
}

# The checks' predicates.
canary_in() {
  local folder
  for folder in "$@"; do [ "$(cat "$folder/canary" 2>/dev/null)" = "$canary" ] || return 1; done
}
all_mounted() {
  local point
  for point in "$@"; do mountpoint -q "$point" || return 1; done
}
mounted_anywhere() {
  grep -F "$name." /proc/self/mountinfo /proc/1/mountinfo
}
# The processes of a PID namespace, but for the dead ones whose exit status waits for a reaper.
processes_in() {
  local pid stat
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/ns/pid" 2>/dev/null)" = "$1" ] || continue
    stat=$(cat "$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    [ "${stat%% *}" = Z ] || echo "${pid#/proc/} ${stat%% *}"
  done
}
in_own_namespaces() {
  [ "$run_mounts" -gt 0 ] && [ "$run_pidns" != "$(readlink /proc/self/ns/pid)" ] &&
    [ -n "$(processes_in "$run_pidns")" ] && ! mounted_anywhere
}
nothing_left() {
  local left
  left=$(processes_in "$run_pidns")
  [ -z "$left" ] || echo "  processes left: $left"
  ! mounted_anywhere && [ -z "$left" ]
}
exit_code_is() {
  echo "  exit code $run_status"
  [ "$run_status" -eq "$1" ]
}
ended_well() {
  exit_code_is 0 && [ ! -e "$run_work" ]
}
in_a_folder_other_than() {
  [ "$run_work" != "$1" ] && [ -d "$run_work" ]
}
nothing_left_after_remove() {
  echo "  $(cat "$run_ready.removed" 2>/dev/null || echo "no report")"
  [ "$(cat "$run_ready.removed" 2>/dev/null)" = "nothing left" ]
}

# Ways a run ends: what ends it | the exit code | what removes its folder. unshare passes on how
# its child ended, but for SIGKILL, which it cannot raise in itself: it says so and fails.
ends=(
  "exit 0|0|itself"
  "exit 3|3|itself"
  "TERM to its script|143|itself"
  "HUP to its script|129|itself"
  "SIGKILL to its script|137|the next run"
  "SIGKILL to its process 1|1|itself"
)

case_end() {
  local how code remover row unshare lock
  IFS='|' read -r how code remover <<<"${ends[$1]}"
  row="a run ended by $how"
  start_run || { outcome FAIL "$row: started"; return; }
  check_once "$row: while it runs, its root's mounts and processes are in its own namespaces" \
    in_own_namespaces
  case $how in
    exit*) echo "$how" >&"$to_run" ;;
    "SIGKILL to its process 1")
      unshare=$(cat "/proc/$run_pid/task/$run_pid/children")
      kill -KILL "$(cat "/proc/${unshare%% *}/task/${unshare%% *}/children")" || true
      ;;
    *) kill -s "${how%% *}" "$run_pid" ;;
  esac
  end_run
  # Whatever is left of the run still holds its lock, if its folder is there (opened, not made).
  if exec {lock}<"$run_work"; then
    flock -w 60 "$lock" || true
    exec {lock}<&-
  fi 2>/dev/null
  check_once "$row: exit code $code" exit_code_is "$code"
  check_once "$row: no mount of it left here or in the machine's namespace, and no process" \
    nothing_left
  if [ "$remover" = "the next run" ]; then
    check_once "$row: its folder stays until the next run" test -d "$run_work"
    next_run
  fi
  check_once "$row: its folder removed by $remover" test ! -e "$run_work"
  check_once "$row: the host folder it bound keeps its canary" canary_in "$host"
}

case_link() {
  local row="/var/tmp through a link"
  mkdir -p "$dir/var/elsewhere"
  ln -s elsewhere "$dir/var/tmp"
  mount --bind "$dir/var" /var
  dead_folder "/var/tmp/$name.bound1" bound
  dead_folder "/var/tmp/$name.dead01"
  next_run
  check_once "$row: the host folder bound in a dead run's folder keeps its canary" canary_in "$host"
  check_once "$row: that bind is left mounted" mountpoint -q "/var/tmp/$name.bound1/debian/root$host"
  check_once "$row: a dead run's folder with no mount below it is removed" \
    test ! -e "/var/tmp/$name.dead01"
}

case_names() {
  local folder="/var/tmp/$name.names1" outside point
  local row="names with a newline or a literal \\056"
  local outsides=(/var/tmp/qx17_outside_newline /var/tmp/qx17_outside_dots)
  # Mount points below the folder whose names, split at the newline or decoded twice, name a bind
  # of the host folder outside it.
  local points=("$folder/x"$'\n'"${outsides[0]}" "$folder/\\056\\056/${outsides[1]##*/}")
  dead_folder "$folder"
  for outside in "${outsides[@]}"; do
    mkdir -p "$outside"
    mount --bind "$host" "$outside"
  done
  for point in "${points[@]}"; do
    mkdir -p "$point"
    mount -t tmpfs none "$point"
  done
  touch -d '1 hour ago' "$folder"
  dead_folder "/var/tmp/$name.dead01"
  next_run
  check_once "$row: the binds outside the folder stay mounted" all_mounted "${outsides[@]}"
  check_once "$row: the host folder keeps its canary there" canary_in "${outsides[@]}"
  check_once "$row: the mounts below the folder stay too" all_mounted "${points[@]}"
  check_once "$row: a dead run's folder with no mount is removed" test ! -e "/var/tmp/$name.dead01"
}

case_pid_namespace() {
  local row="a live run in a PID namespace of its own"
  dead_folder "/var/tmp/$name.dead01"
  start_run unshare --pid --fork --kill-child --mount-proc ||
    { outcome FAIL "$row: started"; return; }
  next_run
  check_once "$row: its folder stays while it runs" test -d "$run_work"
  check_once "$row: a dead run's folder next to it is removed" test ! -e "/var/tmp/$name.dead01"
  echo "exit 0" >&"$to_run"
  end_run
  check_once "$row: it ends well, and its folder goes" ended_well
}

# What a run stopped while it starts leaves: its folder made, not yet locked.
case_before_lock() {
  local row
  mkdir "/var/tmp/$name.start1"
  mkdir "/var/tmp/$name.start2"
  : >"/var/tmp/$name.start2/lock.Ab12Cd"
  next_run
  for row in "start1|nothing in it" "start2|a lock file not yet named, as the last version left it"; do
    check_once "a run stopped before it locked its folder, ${row#*|}: the next run removes it" \
      test ! -e "/var/tmp/$name.${row%%|*}"
  done
}

# A live run whose new folder a sweep takes before the run locks it: mktemp stood in, so that a
# sweep runs right after it makes the folder.
case_swept_while_starting() {
  local row="a run whose new folder a sweep takes before its lock" swept
  mkdir "$dir/bin"
  cat >"$dir/bin/mktemp" <<EOF
#!/usr/bin/env bash
made=\$(/usr/bin/mktemp "\$@") || exit
if [ -d "\$made" ] && mkdir "$dir/swept" 2>/dev/null; then
  echo "\$made" >"$dir/swept/folder"
  "$self" sweep >>"$dir/run.log" 2>&1
fi
echo "\$made"
EOF
  chmod +x "$dir/bin/mktemp"
  start_run env "PATH=$dir/bin:$PATH" || { outcome FAIL "$row: started"; return; }
  swept=$(cat "$dir/swept/folder")
  check_once "$row: the sweep removes that folder" test ! -e "$swept"
  check_once "$row: the run goes on in a folder of its own" in_a_folder_other_than "$swept"
  echo "exit 0" >&"$to_run"
  end_run
  check_once "$row: it ends well, and its folder goes" ended_well
}

# What a sweep stopped partway leaves: part of a dead run's folder, the lock file of the last
# version among what went; and a sweep ended by TERM in the middle of its rm -rf.
case_stopped_sweep() {
  local row="a sweep stopped partway" folder="/var/tmp/$name.half01" sweep rm_pid=""
  mkdir -p "$folder/debian/root/usr"
  : >"$folder/debian/root/usr/left"
  touch -d '1 hour ago' "$folder"
  next_run
  check_once "$row: a folder it part removed, no lock file in it, is removed by the next run" \
    test ! -e "$folder"

  folder="/var/tmp/$name.term01"
  mkdir -p "$folder"
  (cd "$folder" && seq -f 'file%g' 40000 | xargs touch)
  "$self" sweep >>"$dir/run.log" 2>&1 &
  sweep=$!
  for _ in $(seq 3000); do
    rm_pid=$(cat "/proc/$sweep/task/$sweep/children" 2>/dev/null) || break
    rm_pid=${rm_pid%% *}
    [ -z "$rm_pid" ] || [ "$(cat "/proc/$rm_pid/comm" 2>/dev/null)" != rm ] || break
    rm_pid=""
    sleep 0.01
  done
  kill -TERM "$sweep" ${rm_pid:+"$rm_pid"} 2>/dev/null || true
  wait "$sweep" || true
  check_once "$row: TERM in the middle of its rm -rf leaves part of the folder" test -d "$folder"
  next_run
  check_once "$row: the next run finishes that removal" test ! -e "$folder"
}

case_not_ours() {
  dead_folder "$dir/elsewhere"
  ln -s "$dir/elsewhere" "/var/tmp/$name.link01"
  dead_folder "/var/tmp/$name.other1"
  chown -R nobody "/var/tmp/$name.other1"
  dead_folder "/var/tmp/$name.dead01"
  next_run
  check_once "a link named as a run's folder stays" test -L "/var/tmp/$name.link01"
  check_once "the dead-looking folder the link leads to stays" \
    test -f "$dir/elsewhere/debootstrap.log"
  check_once "another user's folder stays" test -d "/var/tmp/$name.other1"
  check_once "a dead run's folder next to those is removed" test ! -e "/var/tmp/$name.dead01"
}

case_remove() {
  local row="debian_root_remove in a run"
  start_run || { outcome FAIL "$row: started"; return; }
  echo remove >&"$to_run"
  echo "exit 0" >&"$to_run"
  end_run
  check_once "$row: no mount, process or folder of the root left" nothing_left_after_remove
  check_once "$row: the host folder it bound keeps its canary" canary_in "$host"
  check_once "$row: the run goes on and ends well" ended_well
}

# One case in this mount namespace: a /var/tmp of its own and the host folder, below DIR.
in_case() {
  dir=$2
  export host="$dir/host"
  mkdir -p "$dir/var_tmp" "$host"
  printf '%s' "$canary" >"$host/canary"
  mount --bind "$dir/var_tmp" /var/tmp
  case $1 in
    end*) case_end "${1#end}" ;;
    *) "case_$1" ;;
  esac
}

main() {
  local top case
  top=$(mktemp -d)
  export QX17_CHECK_LOG="$top/checks"
  : >"$QX17_CHECK_LOG"
  # debootstrap stood in for: a root holding bash, env and sleep with their libraries.
  mkdir "$top/bin"
  cat >"$top/bin/debootstrap" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
mkdir -p "$3/etc"
for program in /bin/bash /usr/bin/env /bin/sleep; do
  cp --parents -L "$program" "$3"
  ldd "$program" | grep -o '/[^ ]*' | xargs cp --parents -L -t "$3"
done
EOF
  chmod +x "$top/bin/debootstrap"
  export PATH="$top/bin:$PATH"
  for case in $(seq -f 'end%g' 0 $((${#ends[@]} - 1))) link names pid_namespace before_lock \
    swept_while_starting stopped_sweep not_ours remove; do
    mkdir "$top/$case"
    unshare --mount --propagation private "$self" case "$case" "$top/$case" ||
      outcome FAIL "the case $case ran to its end"
  done
  summary=0
  check_summary "Debian root leftovers" || summary=1
  debian_root_clear "$top"
  exit "$summary"
}

case ${1:-} in
  run) as_run "$2" ;;
  next) debian_root_work "$name" next ;;
  sweep) debian_root_sweep "$name" ;;
  case) in_case "$2" "$3" ;;
  *) main ;;
esac
