# Sourced by the Wine scripts. Now and then (some once in a few hundred runs here) a Wine process
# dies at start with no output, or loses its server ("wine client error: recvmsg: Connection reset
# by peer"). The product is deterministic, so a real difference shows again: a check has to fail
# twice to count.
twice() {
  "$@" && return 0
  echo "RETRY once under Wine: $1 ${2:-}"
  "$@"
}
