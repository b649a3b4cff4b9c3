#!/usr/bin/env bash
# Signs a release on the signer's machine (sign_release.sh --help tells how):
#   sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] UNSIGNED.zip
# packaging/release.py does the work; this is its entry, run by Debian's Python. The password in
# QX17_SIGN_PASSWORD goes into a pipe here, before any program starts, and the variable leaves
# the environment: no program sees it there, and only osslsigncode gets it, from that pipe.
if [ -n "${QX17_SIGN_PASSWORD+set}" ]; then
  exec {password_pipe}< <(printf '%s' "$QX17_SIGN_PASSWORD")
  unset QX17_SIGN_PASSWORD
  export QX17_SIGN_PASSWORD_FD=$password_pipe
fi
exec /usr/bin/python3 -I "$(dirname -- "$0")/release.py" sign "$@"
