#!/usr/bin/env bash
# wine, wineserver, wineboot and winecfg in this folder are links to this script: each runs the
# Wine command of its name in the Debian root that QX17_WINE_ROOT names (where 32-bit Wine is
# installed, so the machine's own packages stay as they are), in the current folder, with the
# caller's WINE* variables and nothing else of its environment. The current folder and every path
# handed over must be bound at the same place in the root. Without QX17_WINE_ROOT it is the
# machine's own Wine. Needs root for chroot, and runs in the run that made the root
# (tools/debian_root.sh), in whose namespaces alone its mounts are.
set -euo pipefail
command=${0##*/}
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${QX17_WINE_ROOT:-}" ]; then
  PATH=$(tr ':' '\n' <<<"$PATH" | grep -vxF "$here" | paste -sd: -)
  exec "$command" "$@"
fi

variables=()
for name in $(compgen -e); do
  case $name in WINE*) variables+=("$name=${!name}") ;; esac
done

# exec all the way down, so that a timeout's signal reaches Wine itself.
# shellcheck disable=SC2016 # the shell in the root expands them
exec chroot "$QX17_WINE_ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
  PATH=/usr/local/bin:/usr/bin:/bin "${variables[@]}" \
  /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$PWD" "$command" "$@"
