#!/usr/bin/env bash
# Signs a release on the signer's machine: both programs of the unsigned release zip get the
# publisher's Authenticode signature (SHA-256, signing time fixed to the release's time), and the
# signed release zip is packed from them, SHA256SUMS.txt over the signed files. Each program's
# signature is also written alone, to be published beside the source: attach_signatures.sh puts
# them on anyone's own build of the same commit and gives the signed release byte for byte.
#
#   sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] UNSIGNED.zip
#
# KEY, one of:
#   --pkcs12 FILE                  the signer's certificate chain and key in one PKCS#12 file
#   --certs CHAIN.pem --key FILE   the chain, signer's certificate first, and its key file
#   --certs CHAIN.pem --pkcs11-module MODULE --key URI [--pkcs11-engine ENGINE]
#                                  a key on a PKCS#11 token, named by its RFC 7512 URI
# The password of the PKCS#12 file or the key, or the token's PIN, comes from --password-file or
# from the environment variable QX17_SIGN_PASSWORD, never from the command line. It is read once
# and leaves the environment before any other program starts; only osslsigncode receives it,
# through a pipe.
# --timestamp URL: an RFC 3161 time-stamp server, so that the signature stays valid after the
# certificate expires. Its stamp is new bytes on every signing: the release is then reproduced from
# the detached signatures only.
# The release's time is SOURCE_DATE_EPOCH, or else the time of the last commit of this checkout.
# Writes DIR/<the zip's name> and DIR/signatures/{32-bit,64-bit}/qx17_701.exe.pem, both at once
# when everything else has worked: a failure or a signal leaves DIR as it was, with one line and
# exit code 1. Every path is taken literally.
# Needs osslsigncode, openssl, python3, zip and sha256sum.
set -euo pipefail

# Before anything else runs: the password goes from the environment into a pipe, and the script
# starts over without it, so that it is not even in this process's own environment block.
if [ -n "${QX17_SIGN_PASSWORD+set}" ]; then
  exec {password_pipe}< <(printf '%s' "$QX17_SIGN_PASSWORD")
  unset QX17_SIGN_PASSWORD
  export QX17_SIGN_PASSWORD_PIPE=$password_pipe
  exec "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
password="" password_given=false
if [ -n "${QX17_SIGN_PASSWORD_PIPE:-}" ]; then
  IFS= read -r -d '' password <&"$QX17_SIGN_PASSWORD_PIPE" || true
  exec {QX17_SIGN_PASSWORD_PIPE}<&-
  unset QX17_SIGN_PASSWORD_PIPE
  password_given=true
fi

here=$(cd -- "$(dirname -- "$0")" && pwd)
. "$here/release_signatures.sh"
usage_line="usage: sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] UNSIGNED.zip (--help tells more)"

usage() {
  sed -n '/^#   sign_release.sh/,/^# Needs/p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
}

value_options="--pkcs12 --certs --key --pkcs11-module --pkcs11-engine --password-file --timestamp --out"
pkcs12="" certs="" key="" pkcs11_module="" pkcs11_engine="" password_file="" timestamp="" out="" zip=""
parse_options "$@"
take_zip "${arguments[@]}"
[ -n "$zip" ] && [ -n "$out" ] || fail "$usage_line"
[ -f "$zip" ] || fail "no release zip '$zip'"
[ ! -e "$out" ] || [ -d "$out" ] || fail "--out '$out' is no folder"
name=${zip##*/}
[ "$(realpath -m -- "$out/$name")" != "$(realpath -- "$zip")" ] ||
  fail "--out would put the signed release over the unsigned one: give another folder"

# osslsigncode's options for the key, the password kept off every command line.
signer=()
if [ -n "$pkcs12" ]; then
  [ -z "$certs$key$pkcs11_module$pkcs11_engine" ] || fail "--pkcs12 goes alone, without --certs, --key or PKCS#11 options"
  [ -f "$pkcs12" ] || fail "no PKCS#12 file '$pkcs12'"
  signer=(-pkcs12 "$pkcs12")
elif [ -n "$pkcs11_module" ]; then
  [ -n "$certs" ] && [ -n "$key" ] || fail "a PKCS#11 key needs --certs and --key (the key's URI)"
  [ -f "$certs" ] || fail "no certificate chain '$certs'"
  signer=(-pkcs11module "$pkcs11_module" -certs "$certs" -key "$key")
  [ -z "$pkcs11_engine" ] || signer=(-pkcs11engine "$pkcs11_engine" "${signer[@]}")
elif [ -n "$certs$key" ]; then
  [ -z "$pkcs11_engine" ] || fail "--pkcs11-engine needs --pkcs11-module"
  [ -n "$certs" ] && [ -n "$key" ] || fail "--certs and --key go together"
  [ -f "$certs" ] || fail "no certificate chain '$certs'"
  [ -f "$key" ] || fail "no key file '$key'"
  signer=(-certs "$certs" -key "$key")
else
  fail "no key: give --pkcs12, --certs with --key, or a PKCS#11 module"
fi

if [ -n "$password_file" ]; then
  [ -f "$password_file" ] || [ -p "$password_file" ] || fail "no password file '$password_file'"
  { IFS= read -r -d '' password || true; } <"$password_file" 2>/dev/null ||
    fail "cannot read the password file '$password_file'"
  password_given=true
fi

epoch=$(release_epoch)
work=$(mktemp -d)
trap 'rm -rf "$work"; cleanup_out' EXIT
fail_on_signals

# The password reaches osslsigncode through a pipe that printf, a shell builtin, fills: it is on
# no command line, in no file and in no environment.
sign() {
  if $password_given; then
    osslsigncode sign "${signer[@]}" -readpass /dev/fd/3 "$@" 3< <(printf '%s' "$password")
  else
    osslsigncode sign "${signer[@]}" "$@"
  fi
}

stage="$work/stage"
take_copy "$zip" "$work/unsigned.zip" "release zip"
unpack_release "$zip" "$work/unsigned.zip" "$stage"
for program in "${release_programs[@]}"; do
  if is_signed "$stage/$program" "$work/existing"; then
    fail "$program in $zip is signed already: sign the unsigned release"
  fi
done

# Everything is made in the scratch folder first.
signatures="$work/signatures"
mkdir -p "$signatures/32-bit" "$signatures/64-bit"
for program in "${release_programs[@]}"; do
  options=(-h sha256 -time "$epoch" -n "QX17 service utility")
  [ -z "$timestamp" ] || options+=(-ts "$timestamp")
  sign "${options[@]}" -in "$stage/$program" -out "$work/signed.exe" >"$work/sign.log" 2>&1 ||
    fail "osslsigncode could not sign $program: $(signing_reason "$work/sign.log")"
  mv "$work/signed.exe" "$stage/$program"
  osslsigncode extract-signature -pem -in "$stage/$program" -out "$signatures/$program.pem" \
    >"$work/extract.log" 2>&1 ||
    fail "cannot write the signature of $program: $(last_line "$work/extract.log")"
  describe_signer "$signatures/$program.pem" "$work/signer.pem" 2>"$work/reason" ||
    fail "the signature osslsigncode made for $program does not hold: $(cat "$work/reason")"
  echo "$program: signed by $signer_subject, certificate SHA-256 $signer_fingerprint"
done

# The new set, whole and on disk, in a folder beside the old one; then both names at once.
open_out "$out"
SOURCE_DATE_EPOCH=$epoch "$here/pack_release.sh" "$stage" "$out_staging/$name" >"$work/pack.log" 2>&1 &&
  cp -R -- "$signatures" "$out_staging/signatures" 2>>"$work/pack.log" &&
  sync -- "$out_staging/$name" "$out_staging/signatures"/*/*.pem "$out_staging" 2>>"$work/pack.log" ||
  fail "cannot write the signed release into '$out': $(last_line "$work/pack.log")"
close_out "$out" signatures "$name"
echo "signed release: $out/$name, SHA-256 $(sha256sum -- "$out/$name" | cut -d' ' -f1)"
echo "detached signatures: $out/signatures"
