# shellcheck shell=bash
# Sourced by the release's packing and signing scripts: what they share about the release zip and
# its Authenticode signatures. Every path a user gives is taken literally, whatever characters it
# holds, and a zip is read only by zip_reader.py, which trusts nothing in it. The signature
# functions need osslsigncode, openssl and python3, the others python3 and sha256sum.

release_tools=${BASH_SOURCE[0]%/*}
release_programs=(32-bit/qx17_701.exe 64-bit/qx17_701.exe)
release_shipped=("${release_programs[@]}" README.txt)  # what SHA256SUMS.txt covers, and:
release_buildinfo=BUILDINFO.txt                          # which a release made before it lacks
release_files=("${release_shipped[@]}" SHA256SUMS.txt)

# One line on standard error, named after the script, and exit 1.
fail() {
  echo "${0##*/}: $*" >&2
  exit 1
}

# The words that are no options: at most one, the release zip, into zip.
take_zip() {
  [ $# -le 1 ] || fail "one release zip, not $#; $usage_line"
  [ $# -eq 0 ] && return
  [ -n "$1" ] || fail "the release zip's name is empty; $usage_line"
  zip=$1
}

# Reads the command line. Each option named in value_options takes one value, which goes into
# the variable of its name (--pkcs11-module into pkcs11_module); a missing or empty value is
# refused, so that an unset variable cannot turn a requirement into none. Each one named in
# flag_options sets its variable to true. --help calls the script's usage. `--` ends the
# options; every other word goes into `arguments`.
parse_options() {
  local name
  arguments=()
  while [ $# -gt 0 ]; do
    case $1 in
      --)
        shift
        arguments+=("$@")
        return
        ;;
      --help) usage ;;
      -?*)
        name=${1#--}
        if [[ " ${flag_options:-} " == *" $1 "* ]]; then
          printf -v "${name//-/_}" true
          shift
          continue
        fi
        [[ " ${value_options:-} " == *" $1 "* ]] || fail "unknown option $1; $usage_line"
        [ $# -ge 2 ] && [ -n "$2" ] || fail "$1 needs a value; $usage_line"
        printf -v "${name//-/_}" '%s' "$2"
        shift 2
        ;;
      *)
        arguments+=("$1")
        shift
        ;;
    esac
  done
}

# The last line of a log, for a one-line reason.
last_line() {
  local line
  line=$(grep -v '^[[:space:]]*$' "$1" 2>/dev/null | tail -n 1) || true
  echo "${line:-no reason given}"
}

# Why osslsigncode failed, in one line: what it says it could not do, and the library's last
# error.
signing_reason() {
  local said library
  said=$(grep -v -e '^Failed$' -e ':error:' -e '^[[:space:]]*$' "$1" | head -n 1) || true
  library=$(grep ':error:' "$1" | tail -n 1 | awk -F: '{ print $5 ": " $6 }') || true
  if [ -n "$said" ] && [ -n "$library" ]; then
    echo "$said ($library)"
  else
    echo "${said:-${library:-no reason given}}"
  fi
}

# The release's time: SOURCE_DATE_EPOCH, or the time of this checkout's last commit.
release_epoch() {
  local epoch=${SOURCE_DATE_EPOCH:-}
  if [ -z "$epoch" ]; then
    epoch=$(git -C "$release_tools" log -1 --format=%ct 2>/dev/null) ||
      fail "no time for the release: set SOURCE_DATE_EPOCH or run in a git checkout"
  fi
  case $epoch in '' | *[!0-9]*) fail "SOURCE_DATE_EPOCH is not a number of seconds: $epoch" ;; esac
  echo "$epoch"
}

# A copy of a file the user named, into the scratch folder, so that nothing after this reads the
# name again.
take_copy() {
  local given=$1 copy=$2 what=$3
  [ -f "$given" ] || fail "no $what '$given'"
  cp -- "$given" "$copy" 2>/dev/null || fail "cannot read $what '$given'"
}

# Unpacks a release zip (a copy in the scratch folder; $1 names it in messages) into a new folder,
# refusing anything but exactly the release's regular files.
unpack_release() {
  local name=$1 zip=$2 into=$3 reason
  mkdir -p "$into"
  reason=$(python3 "$release_tools/zip_reader.py" unpack "$zip" "$into" "${release_files[@]}" \
    "?$release_buildinfo") || fail "$name: ${reason:-cannot be read}"
}

# A field of a BUILDINFO.txt: "Commit", "Release time", "Debian release".
buildinfo_field() {
  sed -n "s/\r\$//; s/^$1: //p" "$2" | head -n 1
}

# How two BUILDINFO.txt differ in their toolchains, the one built here ($1) and the release's
# ($2): each package, and the Debian release, that is not the same, with both versions; empty
# when they agree.
toolchain_differences() {
  local toolchain='s/\r$//; s/^Debian release: \(.*\)/Debian release\t\1/p; s/^Package: \([^ ]*\) \(.*\)/\1\t\2/p'
  LC_ALL=C join -t $'\t' -a 1 -a 2 -e '(none)' -o 0,1.2,2.2 \
    <(sed -n "$toolchain" "$1" | LC_ALL=C sort) <(sed -n "$toolchain" "$2" | LC_ALL=C sort) |
    awk -F'\t' '$2 != $3 { printf "%s%s %s here, %s in the release", sep, $1, $2, $3; sep = "; " }'
}

# Whether a program carries an Authenticode signature; $2 is a scratch file (osslsigncode writes
# nothing over an existing file, /dev/null included).
is_signed() {
  rm -f "$2"
  osslsigncode extract-signature -in "$1" -out "$2" >/dev/null 2>&1
}

# Checks a detached signature (PEM) on its own and names its signer: exactly one signer and no
# nested signature; the signer's certificate is the one certificate that names that signer, and the
# signature over the signed attributes must verify with its key, and their digest must be that of
# the signed content. Whether the certificate chains to an authority is not judged here. Writes
# the signer's certificate to $2; sets signer_subject and signer_fingerprint (SHA-256, as Windows
# shows a thumbprint: hex pairs with colons). Returns 1, saying why on standard error, otherwise.
describe_signer() {
  local pem=$1 cert=$2 der="$2.der" content="$2.content" reason
  openssl pkcs7 -in "$pem" -outform DER -out "$der" 2>/dev/null || {
    echo "not a PKCS#7 signature" >&2
    return 1
  }
  reason=$(python3 "$release_tools/signature_reader.py" signer "$der" "$cert.signer.der" \
    "$content") || {
    echo "its signature: ${reason:-cannot be read}" >&2
    return 1
  }
  openssl x509 -inform DER -in "$cert.signer.der" -out "$cert" 2>/dev/null || {
    echo "its signer's certificate cannot be read" >&2
    return 1
  }
  # Only that certificate may be taken for the signer, none other the signature carries.
  openssl smime -verify -noverify -nointern -certfile "$cert" -binary -inform DER -in "$der" \
    -content "$content" -out /dev/null >/dev/null 2>&1 || {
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

# A SHA-256 fingerprint as 64 lower-case hex digits, from 64 hex digits or 32 colon-separated
# pairs in either case; empty for anything else.
fingerprint_key() {
  local hex=$1
  if [[ $hex =~ ^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}$ ]]; then
    hex=${hex//:/}
  fi
  [[ $hex =~ ^[0-9A-Fa-f]{64}$ ]] || return 0
  tr 'A-F' 'a-f' <<<"$hex"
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

# Signals end a script that writes into a folder of the user's by its cleanup, with one line
# and exit 1, like any other failure. The cleanup is the caller's EXIT trap.
fail_on_signals() {
  local signal
  for signal in HUP INT QUIT TERM PIPE; do
    # shellcheck disable=SC2064 # the signal's name is fixed now
    trap "fail 'stopped by SIG$signal; nothing was changed'" "$signal"
  done
}

# Puts a whole new set of names into a folder of the user's at once. The new set was made,
# complete, in $2, a folder in the same file system; $3... are its names. What the folder held
# stays until the new set is all in place: the old names move aside into the staging folder, the
# new ones move in, and if any move fails, everything moves back. No signal is taken from here
# on: the caller fails or is done. The staging folder, with the old set, is left for the caller
# to remove.
install_set() {
  local dir=$1 staging=$2 name moved=() replaced=() ok=true
  shift 2
  trap '' HUP INT QUIT TERM PIPE
  mkdir "$staging/.old" || ok=false
  for name in "$@"; do
    $ok || break
    if [ -e "$dir/$name" ] || [ -L "$dir/$name" ]; then
      mv -T -- "$dir/$name" "$staging/.old/$name" 2>/dev/null || {
        ok=false
        break
      }
      replaced+=("$name")
    fi
    mv -T -- "$staging/$name" "$dir/$name" 2>/dev/null || {
      ok=false
      break
    }
    moved+=("$name")
  done
  if ! $ok; then
    for name in "${moved[@]}"; do mv -T -- "$dir/$name" "$staging/$name" 2>/dev/null || true; done
    for name in "${replaced[@]}"; do
      mv -T -- "$staging/.old/$name" "$dir/$name" 2>/dev/null || true
    done
  fi
  $ok
}

# A folder of the user's that receives a new set of names at once. open_out makes it if need be,
# and a staging folder in it, into out_staging; the caller writes the whole set there and calls
# close_out with its names. Until then, cleanup_out (for the caller's EXIT trap) removes what
# open_out made. $work is the caller's scratch folder.
out_made=() out_staging=""
open_out() {
  local missing=$1
  while [ ! -d "$missing" ]; do
    out_made=("$missing" "${out_made[@]}")
    missing=$(dirname -- "$missing")
  done
  mkdir -p -- "$1" 2>"$work/mkdir.log" || fail "cannot make '$1': $(last_line "$work/mkdir.log")"
  out_staging=$(mktemp -d -- "$1/.${0##*/}.XXXXXX" 2>"$work/mkdir.log") ||
    fail "cannot write into '$1': $(last_line "$work/mkdir.log")"
}

close_out() {
  local out=$1
  shift
  install_set "$out" "$out_staging" "$@" ||
    fail "cannot put the new files into '$out'; what it held is as it was"
  out_made=()
}

cleanup_out() {
  local at
  [ -z "$out_staging" ] || rm -rf -- "$out_staging"
  for ((at = ${#out_made[@]} - 1; at >= 0; at--)); do
    rmdir -- "${out_made[at]}" 2>/dev/null || true
  done
}
