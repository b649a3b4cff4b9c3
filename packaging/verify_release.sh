#!/usr/bin/env bash
# Checks a release zip against this checkout, byte for byte, its signatures and toolchain too:
#   verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--debian-root] [--] ZIP
# packaging/release/ does the work and tells more; this is its entry, run by Debian's Python.
# The folder it is in, found without starting a program: nothing else runs before Python.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
[ -d "$here/release" ] || { echo "${0##*/}: cannot find packaging/release/ beside it" >&2; exit 1; }
exec /usr/bin/python3 -I -B "$here/release" verify "$@"
