#!/usr/bin/env bash
# Builds the unsigned release of this checkout's last commit, from a clean clone, in a folder
# of this program's own (DIR, kept and reused) and prints the zip's path:
#   build_release.sh [--debian-root [--buildinfo BUILDINFO.txt]] DIR
# packaging/release.py does the work and tells more; this is its entry, run by Debian's Python.
exec /usr/bin/python3 -I "$(dirname -- "$0")/release.py" build "$@"
