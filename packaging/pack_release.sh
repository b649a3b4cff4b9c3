#!/usr/bin/env bash
# Packs a staged release folder into its zip, the same bytes wherever and whenever:
#   pack_release.sh STAGE ZIP
# packaging/release/ does the work and tells more; this is its entry, run by Debian's Python.
here=$(realpath -- "$(dirname -- "$0")") || exit 1
exec /usr/bin/python3 -I -B "$here/release" pack "$@"
