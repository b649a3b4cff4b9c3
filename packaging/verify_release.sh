#!/usr/bin/env bash
# Checks a release zip against this checkout, byte for byte, its signatures and toolchain too:
#   verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--build DIR] [--debian-root] [--] ZIP
# packaging/release.py does the work and tells more; this is its entry, run by Debian's Python.
exec /usr/bin/python3 -I "$(dirname -- "$0")/release.py" verify "$@"
