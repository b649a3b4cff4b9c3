#!/usr/bin/env bash
# Packs a staged release folder into its zip, the same bytes wherever and whenever:
#   pack_release.sh STAGE ZIP
# packaging/release/ does the work and tells more; this is its entry, run by Debian's Python.
# The folder it is in, found without starting a program: nothing else runs before Python.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
[ -d "$here/release" ] || { echo "${0##*/}: cannot find packaging/release/ beside it" >&2; exit 1; }
exec /usr/bin/python3 -I -B "$here/release" pack "$@"
