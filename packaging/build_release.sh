#!/usr/bin/env bash
# Builds the unsigned release of this checkout's last commit from a clean clone, in a scratch
# folder, puts its zip into DIR (made if missing) and prints the zip's path:
#   build_release.sh [--debian-root [--buildinfo BUILDINFO.txt]] DIR
# packaging/release/ does the work and tells more; this is its entry, run by Debian's Python.
# The folder it is in, found without starting a program: nothing else runs before Python.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
[ -d "$here/release" ] || { echo "${0##*/}: cannot find packaging/release/ beside it" >&2; exit 1; }
exec /usr/bin/python3 -I -B "$here/release" build "$@"
