#!/usr/bin/env bash
# Signs a release on the signer's machine: both programs of the unsigned release zip get the
# publisher's Authenticode signature (SHA-256, signing time fixed to the release's time), and the
# signed release zip is packed from them, SHA256SUMS.txt over the signed files. Each program's
# signature is also written alone, to be published beside the source: attach_signatures.sh puts
# them on anyone's own build of the same commit and gives the signed release byte for byte.
#
#   sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR UNSIGNED.zip
#
# KEY, one of:
#   --pkcs12 FILE                  the signer's certificate chain and key in one PKCS#12 file
#   --certs CHAIN.pem --key FILE   the chain, signer's certificate first, and its key file
#   --certs CHAIN.pem --pkcs11-module MODULE --key URI [--pkcs11-engine ENGINE]
#                                  a key on a PKCS#11 token, named by its RFC 7512 URI
# The password of the PKCS#12 file or the key, or the token's PIN, comes from --password-file or
# from the environment variable QX17_SIGN_PASSWORD, never from the command line.
# --timestamp URL: an RFC 3161 time-stamp server, so that the signature stays valid after the
# certificate expires. Its stamp is new bytes on every signing: the release is then reproduced from
# the detached signatures only.
# The release's time is SOURCE_DATE_EPOCH, or else the time of the last commit of this checkout.
# Writes DIR/<the zip's name> and DIR/signatures/{32-bit,64-bit}/qx17_701.exe.pem.
# Needs osslsigncode, openssl, unzip, zip and sha256sum.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/release_signatures.sh"

usage() {
  sed -n '/^#   sign_release.sh/,/^# Needs/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

pkcs12="" certs="" key="" module="" engine="" password_file="" timestamp="" out="" zip=""
while [ $# -gt 0 ]; do
  case $1 in
    --pkcs12 | --certs | --key | --pkcs11-module | --pkcs11-engine | --password-file | \
      --timestamp | --out)
      [ $# -ge 2 ] || fail "$1 needs a value"
      case $1 in
        --pkcs12) pkcs12=$2 ;;
        --certs) certs=$2 ;;
        --key) key=$2 ;;
        --pkcs11-module) module=$2 ;;
        --pkcs11-engine) engine=$2 ;;
        --password-file) password_file=$2 ;;
        --timestamp) timestamp=$2 ;;
        --out) out=$2 ;;
      esac
      shift 2
      ;;
    --help) usage ;;
    -*) fail "unknown option $1" ;;
    *)
      take_zip "$1"
      shift
      ;;
  esac
done
[ -n "$zip" ] && [ -n "$out" ] || usage
[ -f "$zip" ] || fail "no release zip $zip"
[ "$(realpath -m "$out/${zip##*/}")" != "$(realpath "$zip")" ] ||
  fail "--out would put the signed release over the unsigned one: give another folder"

# osslsigncode's options for the key, the password kept off every command line.
signer=()
if [ -n "$pkcs12" ]; then
  [ -z "$certs$key$module$engine" ] || fail "--pkcs12 goes alone, without --certs, --key or PKCS#11 options"
  [ -f "$pkcs12" ] || fail "no PKCS#12 file $pkcs12"
  signer=(-pkcs12 "$pkcs12")
elif [ -n "$module" ]; then
  [ -n "$certs" ] && [ -n "$key" ] || fail "a PKCS#11 key needs --certs and --key (the key's URI)"
  signer=(-pkcs11module "$module" -certs "$certs" -key "$key")
  [ -z "$engine" ] || signer=(-pkcs11engine "$engine" "${signer[@]}")
elif [ -n "$certs$key" ]; then
  [ -n "$engine" ] && fail "--pkcs11-engine needs --pkcs11-module"
  [ -n "$certs" ] && [ -n "$key" ] || fail "--certs and --key go together"
  [ -f "$certs" ] || fail "no certificate chain $certs"
  [ -f "$key" ] || fail "no key file $key"
  signer=(-certs "$certs" -key "$key")
else
  fail "no key: give --pkcs12, --certs with --key, or a PKCS#11 module"
fi

epoch=$(release_epoch)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -z "$password_file" ] || [ -r "$password_file" ] || fail "cannot read the password file $password_file"

# The password from the environment goes through a pipe that printf, a shell builtin, fills: it is
# on no command line and in no file.
sign() {
  if [ -n "$password_file" ]; then
    osslsigncode sign "${signer[@]}" -readpass "$password_file" "$@"
  elif [ -n "${QX17_SIGN_PASSWORD+set}" ]; then
    osslsigncode sign "${signer[@]}" -readpass /dev/fd/3 "$@" 3< <(printf '%s' "$QX17_SIGN_PASSWORD")
  else
    osslsigncode sign "${signer[@]}" "$@"
  fi
}

stage="$work/stage"
unpack_release "$zip" "$stage"
for program in "${release_programs[@]}"; do
  if is_signed "$stage/$program" "$work/existing"; then
    fail "$program in $zip is signed already: sign the unsigned release"
  fi
done

# Everything is made in the scratch folder first: a failure leaves nothing in DIR.
signatures="$work/signatures"
mkdir -p "$signatures/32-bit" "$signatures/64-bit"
for program in "${release_programs[@]}"; do
  options=(-h sha256 -time "$epoch" -n "QX17 service utility")
  [ -z "$timestamp" ] || options+=(-ts "$timestamp")
  sign "${options[@]}" -in "$stage/$program" -out "$work/signed.exe" >"$work/sign.log" 2>&1 || {
    cat "$work/sign.log" >&2
    fail "osslsigncode could not sign $program"
  }
  mv "$work/signed.exe" "$stage/$program"
  osslsigncode extract-signature -pem -in "$stage/$program" -out "$signatures/$program.pem" \
    >"$work/extract.log" 2>&1 || {
    cat "$work/extract.log" >&2
    fail "cannot write the signature of $program"
  }
  describe_signer "$signatures/$program.pem" "$work/signer.pem" ||
    fail "the signature osslsigncode made for $program does not verify"
  echo "$program: signed by $signer_subject, certificate SHA-256 $signer_fingerprint"
done

SOURCE_DATE_EPOCH=$epoch "$here/pack_release.sh" "$stage" "$work/${zip##*/}"
mkdir -p "$out"
rm -rf "$out/signatures"
mv "$signatures" "$out/signatures"
mv "$work/${zip##*/}" "$out/${zip##*/}"
echo "signed release: $out/${zip##*/}, SHA-256 $(sha256sum "$out/${zip##*/}" | cut -d' ' -f1)"
echo "detached signatures: $out/signatures"
