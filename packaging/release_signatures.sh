# shellcheck shell=bash
# Sourced by the release's packing and signing scripts: what they share about the release zip and
# its Authenticode signatures. The signature functions need osslsigncode and openssl, the others
# unzip and sha256sum.

release_programs=(32-bit/qx17_701.exe 64-bit/qx17_701.exe)
release_shipped=("${release_programs[@]}" README.txt)  # what SHA256SUMS.txt covers
release_files=("${release_shipped[@]}" SHA256SUMS.txt)

# One line on standard error, named after the script, and exit 1.
fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# The one argument that is no option: the release zip, into zip.
take_zip() {
  [ -z "$zip" ] || fail "one release zip, not '$zip' and '$1'"
  zip=$1
}

# The release's time: SOURCE_DATE_EPOCH, or the time of this checkout's last commit.
release_epoch() {
  local epoch=${SOURCE_DATE_EPOCH:-}
  if [ -z "$epoch" ]; then
    epoch=$(git -C "$(dirname "${BASH_SOURCE[0]}")" log -1 --format=%ct 2>/dev/null) ||
      fail "no time for the release: set SOURCE_DATE_EPOCH or run in a git checkout"
  fi
  case $epoch in '' | *[!0-9]*) fail "SOURCE_DATE_EPOCH is not a number of seconds: $epoch" ;; esac
  echo "$epoch"
}

# Unpacks a release zip into a new folder, refusing one that holds any other file than the
# release's four.
unpack_release() {
  local zip=$1 into=$2 names
  names=$(unzip -Z1 "$zip" 2>/dev/null | sort) || fail "$zip is not a zip file"
  [ "$names" = "$(printf '%s\n' "${release_files[@]}" | sort)" ] ||
    fail "$zip holds other files than ${release_files[*]}: $(echo "$names" | tr '\n' ' ')"
  mkdir -p "$into"
  unzip -q "$zip" -d "$into" || fail "cannot unpack $zip"
}

# Whether a program carries an Authenticode signature; $2 is a scratch file (osslsigncode writes
# nothing over an existing file, /dev/null included).
is_signed() {
  rm -f "$2"
  osslsigncode extract-signature -in "$1" -out "$2" >/dev/null 2>&1
}

# Checks a detached signature (PEM) on its own and names its signer: the signature over the signed
# attributes must verify with the key of the signer's certificate, and their digest must be that
# of the signed content. Whether the certificate chains to an authority is not judged here. Writes
# the signer's certificate to $2; sets signer_subject and signer_fingerprint (SHA-256, as Windows
# shows a thumbprint: hex pairs with colons). Returns 1, saying why on standard error, otherwise.
describe_signer() {
  local pem=$1 cert=$2 der="$2.der" content="$2.content" at line offset header length
  openssl pkcs7 -in "$pem" -outform DER -out "$der" 2>/dev/null || {
    echo "not a PKCS#7 signature" >&2
    return 1
  }
  # Authenticode signs the value of its SpcIndirectDataContent, without that value's own tag and
  # length; openssl is handed those bytes as the content.
  line=$(openssl asn1parse -inform DER -in "$der" 2>/dev/null | awk '
    /:1\.3\.6\.1\.4\.1\.311\.2\.1\.4 *$/ { found = 1; next }
    found && /cont \[ 0 \]/ { if ((getline next_line) > 0) print next_line; exit }')
  offset=$(sed -n 's/^ *\([0-9]*\):.*/\1/p' <<<"$line")
  header=$(sed -n 's/.* hl=\([0-9]*\) .*/\1/p' <<<"$line")
  length=$(sed -n 's/.* l= *\([0-9]*\) .*/\1/p' <<<"$line")
  if [ -z "$offset" ] || [ -z "$header" ] || [ -z "$length" ]; then
    echo "no Authenticode content in the signature" >&2
    return 1
  fi
  at=$((offset + header + 1))
  tail -c "+$at" "$der" | head -c "$length" >"$content"
  openssl smime -verify -noverify -binary -inform DER -in "$der" -content "$content" \
    -signer "$cert" -out /dev/null >/dev/null 2>&1 || {
    echo "the signature does not verify with its signer's key" >&2
    return 1
  }
  signer_subject=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
  signer_fingerprint=$(openssl x509 -in "$cert" -noout -fingerprint -sha256 | sed 's/^.*=//')
}

# Whether the digest a program's signature carries is the digest of the program's own bytes.
digest_matches() {
  local digests
  digests=$(osslsigncode verify -in "$1" 2>/dev/null |
    sed -n 's/^\(Current\|Calculated\) message digest *: *\([0-9A-Fa-f]\{64,\}\).*/\2/p')
  [ "$(wc -l <<<"$digests")" -eq 2 ] && [ "$(sort -u <<<"$digests" | wc -l)" -eq 1 ]
}

# A fingerprint as hex digits only, lower case, for comparing.
fingerprint_key() {
  tr -d ': \t' <<<"$1" | tr 'A-F' 'a-f'
}

# Puts a detached signature on a program. osslsigncode also judges the signer's certificate chain
# and reports failure where the chain's authority is not on this machine; that verdict is left to
# the callers, which check the signature themselves.
attach_signature() {
  local signature=$1 program=$2 out=$3
  rm -f "$out"
  osslsigncode attach-signature -sigin "$signature" -in "$program" -out "$out" >/dev/null 2>&1 || true
  [ -s "$out" ]
}
