# shellcheck shell=bash
# Sourced by the Wine scripts: one line per check, PASS or FAIL and its name, also appended to the
# file QX17_CHECK_LOG names, so that a script that calls others can count them all.
#
# Now and then (some once in a few hundred runs here) a Wine process dies at start with no
# output, or loses its server ("wine client error: recvmsg: Connection reset by peer"). The
# product is deterministic, so a real difference shows again: `check` runs a check a second time
# before it counts as failed. The command prints what went wrong; `check` prints the outcome.

failures=0

outcome() {
  local line="$1 $2"
  echo "$line"
  if [ -n "${QX17_CHECK_LOG:-}" ]; then echo "$line" >>"$QX17_CHECK_LOG"; fi
  if [ "$1" = FAIL ]; then
    failures=$((failures + 1))
    # A caller that needs only the first failure (console_mutants.sh) ends the run there.
    if [ -n "${QX17_STOP_AT_FAIL:-}" ]; then exit 1; fi
  fi
}

# check NAME COMMAND...: COMMAND, twice if need be.
check() {
  local name=$1
  shift
  if "$@"; then
    outcome PASS "$name"
  elif echo "RETRY once under Wine: $name" && "$@"; then
    outcome PASS "$name"
  else
    outcome FAIL "$name"
  fi
}

# check_once NAME COMMAND...: COMMAND once (it retries inside itself, or is not run under Wine).
check_once() {
  local name=$1
  shift
  if "$@"; then outcome PASS "$name"; else outcome FAIL "$name"; fi
}

# The closing line over every check in QX17_CHECK_LOG: "LABEL: N of M checks passed".
check_summary() {
  local passed total
  passed=$(grep -c '^PASS ' "$QX17_CHECK_LOG" || true)
  total=$(grep -cE '^(PASS|FAIL) ' "$QX17_CHECK_LOG" || true)
  echo "$1: $passed of $total checks passed"
  [ "$passed" -eq "$total" ]
}

# The Linux process of the running Windows program of that name (as ps shows it) in this prefix.
unix_pid() {
  local pid
  for pid in $(pgrep -x "$1"); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
      return
    fi
  done
  return 1
}
