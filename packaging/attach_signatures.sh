#!/usr/bin/env bash
# The signed release from its published detached signatures and this checkout, with no key:
#   attach_signatures.sh [--] SIGNATURES OUT
# packaging/release/ does the work and tells more; this is its entry, run by Debian's Python.
here=$(realpath -- "$(dirname -- "$0")") || exit 1
exec /usr/bin/python3 -I -B "$here/release" attach "$@"
