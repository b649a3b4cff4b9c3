#!/usr/bin/env bash
# Signs a release on the signer's machine (sign_release.sh --help tells how):
#   sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] UNSIGNED.zip
# packaging/release/ does the work; this is its entry, run by Debian's Python. The password in
# QX17_SIGN_PASSWORD goes into a pipe here, before any program starts, and the variable leaves
# the environment: no program sees it there, and only osslsigncode gets it, from that pipe.
if [ -n "${QX17_SIGN_PASSWORD+set}" ]; then
  # A here-string needs no descriptor beyond its own; where even that cannot be had, this says
  # so rather than let the signing blame the password.
  if ! { exec 3<<<"$QX17_SIGN_PASSWORD"; } 2>/dev/null; then
    echo "sign_release.sh: cannot hand the password on through a pipe: no file descriptor is" \
      "free (ulimit -n)" >&2
    exit 1
  fi
  unset QX17_SIGN_PASSWORD
  export QX17_SIGN_PASSWORD_FD=3
fi
# The folder it is in, found without starting a program: nothing else runs before Python.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
[ -d "$here/release" ] || { echo "${0##*/}: cannot find packaging/release/ beside it" >&2; exit 1; }
exec /usr/bin/python3 -I -B "$here/release" sign "$@"
