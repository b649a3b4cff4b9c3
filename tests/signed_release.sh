#!/usr/bin/env bash
# The signing steps of packaging/ end to end, with a throwaway certificate authority, a code-signing
# certificate under it and an impostor with the same name under an authority of its own, all made
# here with openssl (nothing secret is in the repository):
#  - the release signed in three folders, with the key in a PKCS#12 file (password from the
#    environment), in a key file (password from a file) and on a PKCS#11 token (SoftHSM): the
#    same bytes;
#  - osslsigncode verify with the throwaway authority passes for both programs;
#  - verify_release.sh passes for the signed and for the unsigned release, and fails, naming the
#    file, for a program with one byte changed (SHA256SUMS.txt left as it was, and made to match),
#    a signature with one byte changed, and a signer other than the required one;
#  - the detached signatures on a clean rebuild give the signed release byte for byte;
#  - a wrong password signs nothing;
#  - a release time-stamped by a throwaway time-stamp authority verifies;
#  - what a hostile tester tries (tests/release/hostile_checks.sh): forged zips and signatures of
#    every kind, planted build folders, odd paths and environments, a full disk, a wrong key and
#    signals, and where the password goes.
# Leaves build/signed_release/wine/ for the Wine checks: the signed programs, a signed program with
# one byte changed, and the signer's certificate. Closes with "Signed release: N of M checks
# passed". Needs what verify_release.sh needs, and softhsm2, libengine-pkcs11-openssl and strace;
# runs as root.
set -euo pipefail
cd "$(dirname "$0")/.."
. tests/windows/checks.sh

out=build/signed_release
rm -rf "$out"
mkdir -p "$out/pki" "$out/wine"
out=$(realpath "$out")
export QX17_CHECK_LOG="$out/checks"
: >"$QX17_CHECK_LOG"
pki="$out/pki"

# A root, an intermediate and a code-signing certificate under it; an impostor of the same name
# under a root of its own.
cat >"$pki/extensions.cnf" <<'EOF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[signer]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ca_signer]
basicConstraints = critical, CA:true
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[encipherment]
basicConstraints = critical, CA:false
keyUsage = critical, keyEncipherment
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[time_stamps]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
EOF
certificate() {
  local name=$1 subject=$2 extensions=$3 issuer=${4:-}
  openssl req -new -newkey rsa:3072 -nodes -keyout "$pki/$name.key" -out "$pki/$name.csr" \
    -subj "$subject" 2>/dev/null
  if [ -z "$issuer" ]; then
    openssl x509 -req -in "$pki/$name.csr" -signkey "$pki/$name.key" -days 3650 \
      -extfile "$pki/extensions.cnf" -extensions "$extensions" -out "$pki/$name.pem" 2>/dev/null
  else
    openssl x509 -req -in "$pki/$name.csr" -CA "$pki/$issuer.pem" -CAkey "$pki/$issuer.key" \
      -CAcreateserial -days 3650 -extfile "$pki/extensions.cnf" -extensions "$extensions" \
      -out "$pki/$name.pem" 2>/dev/null
  fi
}
publisher="/C=DE/O=QX17 Test Publisher/CN=QX17 Test Publisher"
certificate root "/CN=QX17 Throwaway Root" root
certificate intermediate "/CN=QX17 Throwaway Code Signing CA" intermediate root
certificate signer "$publisher" signer intermediate
certificate other_root "/CN=Someone Else's Root" root
certificate impostor "$publisher" signer other_root
certificate time_stamps "/CN=QX17 Throwaway Time Stamps" time_stamps root
certificate other_time_stamps "/CN=Someone Else's Time Stamps" time_stamps other_root
# A certificate of the intermediate's name that the intermediate's maker never made.
certificate lookalike "/CN=QX17 Throwaway Code Signing CA" root
# The publisher's name on an authority's certificate, on one whose key only enciphers keys, and
# on one with an ECDSA key.
certificate ca_signer "$publisher" ca_signer intermediate
certificate encipherment "$publisher" encipherment intermediate
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$pki/ec_signer.key" -out "$pki/ec_signer.csr" -subj "$publisher" 2>/dev/null
openssl x509 -req -in "$pki/ec_signer.csr" -CA "$pki/intermediate.pem" \
  -CAkey "$pki/intermediate.key" -CAcreateserial -days 3650 -extfile "$pki/extensions.cnf" \
  -extensions signer -out "$pki/ec_signer.pem" 2>/dev/null
cat "$pki/signer.pem" "$pki/intermediate.pem" >"$pki/chain.pem"
printf 'throwaway %s\n' "$RANDOM$RANDOM" >"$pki/password"
password=$(head -n 1 "$pki/password")
openssl pkcs12 -export -inkey "$pki/signer.key" -in "$pki/signer.pem" -certfile "$pki/intermediate.pem" \
  -passout "file:$pki/password" -out "$pki/signer.p12"
openssl pkey -in "$pki/signer.key" -aes256 -passout "file:$pki/password" -out "$pki/signer.encrypted.key"
openssl pkcs12 -export -inkey "$pki/impostor.key" -in "$pki/impostor.pem" \
  -passout "file:$pki/password" -out "$pki/impostor.p12"
fingerprint=$(openssl x509 -in "$pki/signer.pem" -noout -fingerprint -sha256 | sed 's/^.*=//')
cp "$pki/signer.pem" "$out/wine/signer.pem"
echo "throwaway signer: $publisher, certificate SHA-256 $fingerprint"

unsigned=$(packaging/build_release.sh "$out/build")
zip_name=${unsigned##*/}
echo "unsigned release: SHA-256 $(sha256sum "$unsigned" | cut -d' ' -f1)"

# Two time-stamp authorities on the loopback, for as long as this runs: the throwaway root's, and
# one of someone else's.
servers=()
trap 'kill "${servers[@]}" 2>/dev/null || true' EXIT
time_stamp_authority() {
  local name=$1
  cat >"$pki/$name.cnf" <<EOF
[tsa]
default_tsa = throwaway
[throwaway]
serial = $pki/$name.serial
signer_cert = $pki/$name.pem
signer_key = $pki/$name.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256
EOF
  echo 01 >"$pki/$name.serial"
  /usr/bin/python3 tests/release/time_stamp_server.py "$pki/$name.cnf" "$pki/$name.port" \
    >/dev/null 2>&1 &
  servers+=($!)
  for _ in $(seq 100); do [ -s "$pki/$name.port" ] && break; sleep 0.1; done
  url="http://127.0.0.1:$(cat "$pki/$name.port")"
}
time_stamp_authority time_stamps
time_stamps=$url
time_stamp_authority other_time_stamps
other_time_stamps=$url

# The same key on a software PKCS#11 token, as a hardware token holds it.
export SOFTHSM2_CONF="$pki/softhsm2.conf"
mkdir -p "$pki/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$pki/tokens" >"$SOFTHSM2_CONF"
pin=$RANDOM$RANDOM
softhsm2-util --init-token --free --label qx17-signing --pin "$pin" --so-pin "$pin$pin" >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$pki/signer.key" -out "$pki/signer.p8"
softhsm2-util --import "$pki/signer.p8" --token qx17-signing --label signer --id 01 --pin "$pin" \
  >/dev/null
rm "$pki/signer.p8"

sign_three_ways() {
  QX17_SIGN_PASSWORD=$password packaging/sign_release.sh --pkcs12 "$pki/signer.p12" \
    --out "$out/signed" "$unsigned" &&
    packaging/sign_release.sh --certs "$pki/chain.pem" --key "$pki/signer.encrypted.key" \
      --password-file "$pki/password" --out "$out/signed_again" "$unsigned" &&
    QX17_SIGN_PASSWORD=$pin packaging/sign_release.sh --certs "$pki/chain.pem" \
      --pkcs11-module /usr/lib/softhsm/libsofthsm2.so --key "pkcs11:token=qx17-signing;object=signer" \
      --out "$out/signed_token" "$unsigned" || return 1
  sha256sum "$out"/signed*/"$zip_name"
  cmp "$out/signed/$zip_name" "$out/signed_again/$zip_name" &&
    cmp "$out/signed/$zip_name" "$out/signed_token/$zip_name" &&
    diff -r "$out/signed/signatures" "$out/signed_again/signatures" &&
    diff -r "$out/signed/signatures" "$out/signed_token/signatures"
}
check_once "the release signed in three folders (PKCS#12, key file, PKCS#11 token) gives the same bytes" \
  sign_three_ways
signed="$out/signed/$zip_name"
[ -f "$signed" ] || { check_summary "Signed release"; exit 1; }
unzip -q "$signed" -d "$out/signed/unpacked"

authority_verifies() {
  local program
  for program in 32-bit/qx17_701.exe 64-bit/qx17_701.exe; do
    osslsigncode verify -CAfile "$pki/root.pem" -in "$out/signed/unpacked/$program" \
      >"$out/verify.log" 2>&1 || { cat "$out/verify.log"; return 1; }
    grep -E '^Signature verification: ok' "$out/verify.log" | sed "s|^|$program: |"
  done
}
check_once "osslsigncode verify with the throwaway authority" authority_verifies

# verify_release.sh's verdict on a zip, the throwaway authority given: expected to pass, or to
# fail with a line naming $3.
verify() {
  local expect=$1 zip=$2 named=$3 code=0
  shift 3
  packaging/verify_release.sh --ca "$pki/root.pem" "$@" "$zip" >"$out/verdict" 2>&1 || code=$?
  sed 's/^/  /' "$out/verdict"
  if [ "$expect" = pass ]; then
    [ "$code" -eq 0 ]
  else
    [ "$code" -eq 1 ] && [ "$(tail -n 1 "$out/verdict" | grep -cF "$named")" -eq 1 ]
  fi
}
check_once "verify_release.sh passes the signed release, signer and authority required" \
  verify pass "$signed" "" --signer "$fingerprint" --ca "$pki/root.pem"
check_once "verify_release.sh passes the unsigned release" verify pass "$unsigned" ""

flip_byte() {
  local file=$1 at=$2 byte
  [ "$at" -ge 0 ] || at=$(($(stat -c %s "$file") + at))
  byte=$(od -An -tu1 -j "$at" -N 1 "$file" | tr -d ' ')
  # shellcheck disable=SC2059 # the format is the byte
  printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of="$file" bs=1 seek="$at" conv=notrunc status=none
}

# A copy of the signed release with one program's byte at $2 (negative: from the end) flipped;
# SHA256SUMS.txt as it was, or made to match ($3 = matching).
tampered() {
  local name=$1 at=$2 sums=$3 dir="$out/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  unzip -q "$signed" -d "$dir/stage"
  flip_byte "$dir/stage/64-bit/qx17_701.exe" "$at"
  if [ "$sums" = matching ]; then
    packaging/pack_release.sh "$dir/stage" "$dir/$zip_name"
  else
    (cd "$dir/stage" && TZ=UTC zip -X -q -9 "$dir/$zip_name" 32-bit/qx17_701.exe \
      64-bit/qx17_701.exe README.txt BUILDINFO.txt SHA256SUMS.txt)
  fi
  echo "$dir/$zip_name"
}
# One byte of the code (the first instruction bytes lie past the headers at 0x400).
check_once "verify_release.sh fails, naming the file, on a program byte changed" \
  verify fail "$(tampered code_byte 1100 as_it_was)" 64-bit/qx17_701.exe
check_once "verify_release.sh fails, naming the file, on a program byte changed, checksums matching" \
  verify fail "$(tampered code_byte_sums 1100 matching)" 64-bit/qx17_701.exe
# One byte of the signature itself, at its end: the signed digest's own bytes.
check_once "verify_release.sh fails, naming the file, on a signature byte changed, checksums matching" \
  verify fail "$(tampered signature_byte -20 matching)" 64-bit/qx17_701.exe
cp "$out/code_byte_sums/stage/64-bit/qx17_701.exe" "$out/wine/tampered.exe"

impostor() {
  rm -rf "$out/impostor"
  QX17_SIGN_PASSWORD=$password packaging/sign_release.sh --pkcs12 "$pki/impostor.p12" \
    --out "$out/impostor" "$unsigned" >/dev/null
  verify fail "$out/impostor/$zip_name" 32-bit/qx17_701.exe --signer "$fingerprint"
}
check_once "verify_release.sh fails, naming the file, on a signer other than the required one" impostor

attached() {
  packaging/attach_signatures.sh "$out/signed/signatures" "$out/attached" &&
    cmp "$out/attached/$zip_name" "$signed" && unzip -q "$out/attached/$zip_name" -d "$out/attached/unpacked" &&
    cmp "$out/attached/unpacked/32-bit/qx17_701.exe" "$out/signed/unpacked/32-bit/qx17_701.exe" &&
    cmp "$out/attached/unpacked/64-bit/qx17_701.exe" "$out/signed/unpacked/64-bit/qx17_701.exe"
}
check_once "the detached signatures on a clean rebuild give the signed release byte for byte" attached

wrong_password() {
  local code=0
  QX17_SIGN_PASSWORD="not $password" packaging/sign_release.sh --pkcs12 "$pki/signer.p12" \
    --out "$out/wrong_password" "$unsigned" >"$out/wrong.log" 2>&1 || code=$?
  tail -n 1 "$out/wrong.log"
  [ "$code" -eq 1 ] && [ -z "$(ls "$out/wrong_password/$zip_name" 2>/dev/null)" ]
}
check_once "a wrong password signs nothing" wrong_password

# A time stamp is new bytes on every signing; the release still verifies, signer and authority
# required, the time stamp's own signature checked too.
time_stamped() {
  rm -rf "$out/time_stamped"
  QX17_SIGN_PASSWORD=$password packaging/sign_release.sh --pkcs12 "$pki/signer.p12" \
    --timestamp "$time_stamps" --out "$out/time_stamped" "$unsigned" >/dev/null &&
    verify pass "$out/time_stamped/$zip_name" "" --signer "$fingerprint" --ca "$pki/root.pem"
}
check_once "a release time-stamped by a time-stamp authority verifies, signer and authority required" \
  time_stamped

# The rule a signature is taken by, field by field, on the signatures made above
# (tests/release/signature_test.py, Python's unittest).
signature_rule() {
  unzip -p "$out/time_stamped/$zip_name" 32-bit/qx17_701.exe >"$out/time_stamped_32.exe" &&
    QX17_SIGNED_PROGRAMS="$out/signed/unpacked" QX17_STAMPED_PROGRAM="$out/time_stamped_32.exe" \
      QX17_AUTHORITY="$pki/root.pem" /usr/bin/python3 -B tests/release/signature_test.py -v \
      >"$out/signature_test.log" 2>&1
  local code=$?
  sed 's/^/  /' "$out/signature_test.log"
  return "$code"
}
check_once "a signature is taken only in the one form its signed parts rebuild, field by field" \
  signature_rule

. tests/release/hostile_checks.sh
. tests/release/paths_signals_and_causes.sh

cp "$out/signed/unpacked/32-bit/qx17_701.exe" "$out/wine/signed32.exe"
cp "$out/signed/unpacked/64-bit/qx17_701.exe" "$out/wine/signed64.exe"
echo "signed release: SHA-256 $(sha256sum "$signed" | cut -d' ' -f1)"
check_summary "Signed release"
