#!/usr/bin/env bash
# Packs a staged release folder into its zip, the same bytes wherever and whenever:
#   pack_release.sh STAGE ZIP
# packaging/release.py does the work and tells more; this is its entry, run by Debian's Python.
exec /usr/bin/python3 -I "$(dirname -- "$0")/release.py" pack "$@"
