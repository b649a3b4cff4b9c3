#!/usr/bin/env bash
# The signed release from its published detached signatures and this checkout, with no key:
#   attach_signatures.sh [--build DIR] [--] SIGNATURES OUT
# packaging/release.py does the work and tells more; this is its entry, run by Debian's Python.
exec /usr/bin/python3 -I "$(dirname -- "$0")/release.py" attach "$@"
