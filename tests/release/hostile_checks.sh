# shellcheck shell=bash
# Sourced by tests/signed_release.sh after its own checks, with its throwaway authority, its
# releases and its helpers (verify, check_once): what a hostile tester tries on the release
# scripts. Every forged zip is made here from the real one; verify_release.sh must refuse each,
# naming the reason. Then the signing scripts under a full disk, a wrong key and signals, and
# where the signing password goes. Runs as root: the full disk is a small tmpfs in a mount
# namespace of the check's own.

forged="$out/forged"
rm -rf "$forged"
mkdir -p "$forged"
release_epoch=$(git log -1 --format=%ct)

# The programs and files of a release, unpacked into a new folder.
unpacked() {
  rm -rf "$2"
  mkdir -p "$2"
  unzip -q "$1" -d "$2"
}

# Each forger makes $2 from the real release $1.
links() {
  local dir="$2.files" program
  rm -rf "$dir"
  mkdir -p "$dir/32-bit" "$dir/64-bit"
  # Each one leads from where the verifier unpacks the zip to the same name in its own build.
  for program in 32-bit/qx17_701.exe 64-bit/qx17_701.exe; do
    ln -s "../../built/$program" "$dir/$program"
  done
  ln -s ../built/README.txt "$dir/README.txt"
  ln -s ../built/SHA256SUMS.txt "$dir/SHA256SUMS.txt"
  (cd "$dir" && zip -q -y "$2" 32-bit/qx17_701.exe 64-bit/qx17_701.exe README.txt SHA256SUMS.txt)
}
comment() {
  cp "$1" "$2"
  echo "Extract with care" | zip -q -z "$2"
}
program_in_front() {
  head -c 4096 "$out/signed/unpacked/32-bit/qx17_701.exe" >"$2"
  cat "$1" >>"$2"
  zip -q -A "$2"
}
bytes_after() {
  cp "$1" "$2"
  printf 'trailing' >>"$2"
}
# Other compression and other times: the same files, zipped as anyone might.
repacked() {
  unpacked "$1" "$2.files"
  (cd "$2.files" && touch -d @1000000000 ./* ./*/* && zip -q -1 "$2" 32-bit/qx17_701.exe \
    64-bit/qx17_701.exe README.txt BUILDINFO.txt SHA256SUMS.txt)
}
# The release's own packing at another time.
repacked_later() {
  unpacked "$1" "$2.files"
  SOURCE_DATE_EPOCH=$((release_epoch + 3600)) packaging/pack_release.sh "$2.files" "$2"
}
# One more entry of a kind, after the release's own.
extra_entry() {
  local name=$1 kind=$2
  shift 2
  python3 tests/release/forge_zip.py add "$1" "$2" "$name" "$kind"
}

# The release's toolchain as its BUILDINFO.txt gives it: zip at another version ($1: "drift"
# with a program byte changed too, as another toolchain would give; "claim" alone), or its text
# changed ("text").
zip_version=$(unzip -p "$unsigned" BUILDINFO.txt | sed -n 's/\r$//; s/^Package: zip //p')
buildinfo() {
  local how=$1 dir="$3.files"
  unpacked "$2" "$dir"
  case $how in
    drift | claim) sed -i "s/^Package: zip .*\r\$/Package: zip $zip_version~other\r/" "$dir/BUILDINFO.txt" ;;
    text) sed -i 's/^How this release/How that release/' "$dir/BUILDINFO.txt" ;;
  esac
  [ "$how" != drift ] || flip_byte "$dir/64-bit/qx17_701.exe" 1100
  packaging/pack_release.sh "$dir" "$3"
}

# The publisher's signature on the 64-bit program made over with $1, then repacked the release's
# way, so that only the signature is wrong.
resigned() {
  local how=$1 dir="$3.files"
  unpacked "$2" "$dir"
  local program="$dir/64-bit/qx17_701.exe" built="$out/build/src/build/release/qx17_701.exe"
  rm -f "$dir/signature.der" "$dir/impostor.exe" "$dir/impostor.der" "$dir/signed.exe"
  osslsigncode extract-signature -in "$program" -out "$dir/signature.der" >/dev/null
  case $how in
    nested)
      osslsigncode sign -nest -pkcs12 "$pki/impostor.p12" -readpass "$pki/password" -h sha256 \
        -time "$release_epoch" -in "$program" -out "$dir/signed.exe" >/dev/null
      ;;
    publisher_first | impostor_first)
      osslsigncode sign -pkcs12 "$pki/impostor.p12" -readpass "$pki/password" -h sha256 \
        -time "$release_epoch" -n "QX17 service utility" -in "$built" -out "$dir/impostor.exe" \
        >/dev/null
      osslsigncode extract-signature -in "$dir/impostor.exe" -out "$dir/impostor.der" >/dev/null
      if [ "$how" = publisher_first ]; then
        python3 tests/release/forge_signature.py two-signers "$dir/signature.der" \
          "$dir/impostor.der" "$dir/two.der"
      else
        python3 tests/release/forge_signature.py two-signers "$dir/impostor.der" \
          "$dir/signature.der" "$dir/two.der"
      fi
      openssl pkcs7 -inform DER -in "$dir/two.der" -out "$dir/two.pem"
      osslsigncode attach-signature -sigin "$dir/two.pem" -in "$built" -out "$dir/signed.exe" \
        >/dev/null 2>&1 || true
      ;;
  esac
  mv "$dir/signed.exe" "$program"
  rm -f "$dir"/*.der "$dir"/*.pem "$dir"/*.exe
  packaging/pack_release.sh "$dir" "$3"
}

# forgery NAME BASE REASON FORGER [ARGUMENTS...] [-- VERIFY OPTIONS...]: the forger makes a zip
# from the unsigned or the signed release; verify_release.sh must refuse it naming REASON.
forgery() {
  local name=$1 base=$2 reason=$3 forger=() options=() zip
  shift 3
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    forger+=("$1")
    shift
  done
  [ $# -eq 0 ] || options=("${@:2}")
  options=("${options[@]/#FINGERPRINT/$fingerprint}")
  [ "$base" = signed ] && base=$signed || base=$unsigned
  zip="$forged/$name/$zip_name"
  mkdir -p "$forged/$name"
  "${forger[@]}" "$base" "$zip" >/dev/null 2>&1 || {
    echo "  could not forge $name"
    return 1
  }
  verify fail "$zip" "$reason" "${options[@]}"
}

while IFS='|' read -r name base reason forger; do
  # shellcheck disable=SC2086 # the forger's words
  check_once "verify_release.sh refuses: $name" \
    forgery "${name// /_}" "$base" "${reason//ZIP/$zip_version}" $forger
done <<'EOF'
four symbolic links into its own build|unsigned|32-bit/qx17_701.exe is a symbolic link|links
a comment, which unzip prints|unsigned|it has a comment of 17 bytes|comment
4 KB of a Windows program in front of its entries|signed|it has 4096 bytes before its entries|program_in_front
bytes after its end|unsigned|it has 8 bytes after its end record|bytes_after
other compression and other times|signed|is packed otherwise than in the release: not the same flags|repacked
the release's packing at another time|unsigned|is packed otherwise than in the release: not the same time|repacked_later
a second README.txt|unsigned|README.txt is in it twice|extra_entry README.txt file
a folder|unsigned|32-bit/ is a folder|extra_entry 32-bit/ folder
a device|unsigned|dev/tty is a device|extra_entry dev/tty device
a path outside|unsigned|'../../escaped' leads outside|extra_entry ../../escaped file
a second signer after the publisher's, the publisher required|signed|it has 2 signers|resigned publisher_first -- --signer FINGERPRINT
a second signer before the publisher's|signed|it has 2 signers|resigned impostor_first
a nested signature|signed|it carries a nested signature|resigned nested
a program byte and zip's version in BUILDINFO.txt changed: a toolchain drift, no forgery|unsigned|the toolchains differ: zip ZIP here, ZIP~other in the release|buildinfo drift
zip's version changed in BUILDINFO.txt alone|unsigned|names another toolchain than this one, which builds these very programs: zip ZIP here, ZIP~other in the release|buildinfo claim
the text of BUILDINFO.txt changed alone|signed|BUILDINFO.txt differs from the release's|buildinfo text
EOF

# A release made before there was a BUILDINFO.txt is checked as before, its toolchain unknown.
older_release() {
  local dir="$forged/older"
  unpacked "$signed" "$dir.files"
  rm "$dir.files/BUILDINFO.txt"
  packaging/pack_release.sh "$dir.files" "$dir.zip" &&
    verify pass "$dir.zip" "" && grep -q '^BUILDINFO.txt: none; the toolchain that built this release is unknown' "$out/verdict"
}
check_once "verify_release.sh passes a signed release without BUILDINFO.txt, its toolchain unknown" \
  older_release

# Paths are taken literally: a zip's name is no pattern, and one may start with a dash.
wildcard_name() {
  local dir="$forged/wildcard" code=0
  rm -rf "$dir"
  mkdir -p "$dir/signed"
  cp "$unsigned" "$dir/release1.zip"
  printf 'forged\n' >"$dir/release[1].zip"
  verify fail "$dir/release[1].zip" "it is no zip file" || return 1
  QX17_SIGN_PASSWORD=$password packaging/sign_release.sh --pkcs12 "$pki/signer.p12" \
    --out "$dir/signed" "$dir/release[1].zip" >"$dir/sign.log" 2>&1 || code=$?
  sed 's/^/  /' "$dir/sign.log"
  [ "$code" -eq 1 ] && grep -qF "it is no zip file" "$dir/sign.log" &&
    [ -z "$(ls -A "$dir/signed")" ]
}
check_once "a zip named release[1].zip is that file, not release1.zip, to verifying and signing" \
  wildcard_name
dash_name() {
  local dir="$forged/dash"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp "$signed" "$dir/-my release*.zip"
  (cd "$dir" && "$OLDPWD/packaging/verify_release.sh" --build "$out/build" -- "-my release*.zip") \
    >"$out/verdict" 2>&1 && tail -n 1 "$out/verdict" | sed 's/^/  /'
}
check_once "verify_release.sh takes a zip named '-my release*.zip' after --" dash_name

# An option's value that is empty or malformed is refused with the usage line, never taken for
# no requirement: on the unsigned release, and on one signed by another key.
refused_value() {
  local zip=$1 code=0
  shift
  packaging/verify_release.sh --build "$out/build" "$@" "$zip" >"$out/verdict" 2>&1 || code=$?
  sed 's/^/  /' "$out/verdict"
  [ "$code" -eq 1 ] && [ "$(wc -l <"$out/verdict")" -eq 1 ] && grep -q 'usage: ' "$out/verdict"
}
QX17_SIGN_PASSWORD=$password packaging/sign_release.sh --pkcs12 "$pki/impostor.p12" \
  --out "$forged/impostor" "$unsigned" >/dev/null
printf 'no certificate\n' >"$forged/not_an_authority.pem"
while IFS='|' read -r release option value; do
  [ "$release" = unsigned ] && zip=$unsigned || zip="$forged/impostor/$zip_name"
  check_once "verify_release.sh refuses $option '$value' on the $release release" \
    refused_value "$zip" "$option" "${value/AUTHORITY/$forged/not_an_authority.pem}"
done <<'EOF'
unsigned|--signer|
unsigned|--signer|:
unsigned|--signer| 
unsigned|--signer|12:34
unsigned|--ca|
unsigned|--ca|AUTHORITY
unsigned|--build|
impostor-signed|--signer|
impostor-signed|--signer|:
impostor-signed|--signer| 
EOF

# What a folder holds: names, kinds, modes and the bytes of every file.
snapshot() {
  (cd "$1" && find . -printf '%y %m %p\n' | sort && find . -type f -exec sha256sum {} + | sort)
}

# A folder that already holds a signed release, an older one: the unsigned zip under the signed
# zip's name and the impostor's detached signatures.
old_set() {
  rm -rf "$1"
  mkdir -p "$1"
  cp "$unsigned" "$1/$zip_name"
  cp -R "$forged/impostor/signatures" "$1/signatures"
  echo "kept" >"$1/notes.txt"
}

# Stands in for a program in PATH: before the real one runs, the signing script (its parent) is
# sent a signal, once, when the program's arguments hold a word.
signalling_stand_in() {
  local program=$1 word=$2 signal=$3 dir="$forged/stand_in_$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  cat >"$dir/$program" <<STAND_IN
#!/usr/bin/env bash
if [[ " \$* " == *"$word"* ]] && mkdir "$dir/sent" 2>/dev/null; then kill -$signal \$PPID; fi
exec $(command -v "$program") "\$@"
STAND_IN
  chmod +x "$dir/$program"
  echo "$dir"
}

# left_as_it_is NAME CODE STATE [PATH_FIRST] -- COMMAND...: COMMAND with --out OUT added must exit
# with CODE and, when that is 1, say so in one line; OUT then holds STATE: what it held (old) or
# the whole new release (new), and nothing else.
left_as_it_is() {
  local name=$1 code=$2 state=$3 path_first=$4 dir="$forged/left/$1" actual=0
  shift 5
  old_set "$dir"
  snapshot "$dir" >"$forged/before"
  PATH="${path_first:+$path_first:}$PATH" "$@" --out "$dir" "$unsigned" >"$forged/out.log" \
    2>"$forged/err.log" || actual=$?
  sed 's/^/  /' "$forged/err.log"
  [ "$actual" -eq "$code" ] || return 1
  if [ "$code" -ne 0 ] && [ "$(wc -l <"$forged/err.log")" -ne 1 ]; then return 1; fi
  if [ "$state" = old ]; then
    snapshot "$dir" | diff "$forged/before" -
  else
    [ "$(ls -A "$dir")" = "$(printf '%s\n' notes.txt "$zip_name" signatures | sort)" ] &&
      cmp "$dir/$zip_name" "$signed" && diff -r "$dir/signatures" "$out/signed/signatures"
  fi
}

sign_with() {
  QX17_SIGN_PASSWORD=$1 packaging/sign_release.sh "${@:2}"
}
sign_as_publisher() {
  sign_with "$password" --pkcs12 "$pki/signer.p12" "$@"
}
while IFS='|' read -r name code state path_first signing; do
  signing=${signing//PKI/$pki}
  # shellcheck disable=SC2086 # the stand-in's program, word and signal
  [ -z "$path_first" ] || path_first=$(signalling_stand_in $path_first)
  # shellcheck disable=SC2086 # the signing command's words
  check_once "sign_release.sh, $name: --out holds $([ "$state" = old ] && echo "what it held" || echo "the whole new release")" \
    left_as_it_is "${name// /_}" "$code" "$state" "$path_first" -- $signing
done <<'TABLE'
a wrong password|1|old||sign_with wrong --pkcs12 PKI/signer.p12
a key that is not the certificate's|1|old||sign_with - --certs PKI/chain.pem --key PKI/impostor.key
SIGTERM while it signs|1|old|osslsigncode 64-bit TERM|sign_as_publisher
SIGINT just before the new files go in|1|old|sync signatures INT|sign_as_publisher
SIGTERM while the new files go in|0|new|mv .sign_release. TERM|sign_as_publisher
TABLE

# The signing scripts with their output folder on a nearly full file system, seen by this check
# alone: a tmpfs in a mount namespace of its own, holding an older release and room for no new
# zip. The script must exit 1 with one line, and the folder must hold what it held.
on_a_full_disk() {
  local name=$1 root="$forged/full_disk/$1"
  shift
  rm -rf "$root"
  mkdir -p "$root/disk"
  old_set "$root/old"
  unshare --mount --propagation private -- "$BASH" -c '
    set -e
    root=$1
    shift
    mount -t tmpfs -o size=1m qx17-nearly-full "$root/disk"
    cp -a "$root/old" "$root/disk/out"
    free=$(df --output=avail -B1 "$root/disk" | tail -n 1)
    head -c $((free - 16384)) /dev/zero >"$root/disk/filler"
    (cd "$root/disk/out" && find . -printf "%y %m %p\n" | sort && find . -type f -exec sha256sum {} + | sort) >"$root/before"
    code=0
    "$@" "$root/disk/out" >"$root/out.log" 2>"$root/err.log" || code=$?
    (cd "$root/disk/out" && find . -printf "%y %m %p\n" | sort && find . -type f -exec sha256sum {} + | sort) >"$root/after"
    echo "$code" >"$root/code"
  ' _ "$root" "$@" || return 1
  sed 's/^/  /' "$root/err.log"
  [ "$(cat "$root/code")" -eq 1 ] && [ "$(wc -l <"$root/err.log")" -eq 1 ] &&
    diff "$root/before" "$root/after"
}
# The command's last word is the output folder.
check_once "sign_release.sh: a nearly full disk under its output folder leaves it as it was, with one line" \
  on_a_full_disk signing env QX17_SIGN_PASSWORD="$password" packaging/sign_release.sh \
  --pkcs12 "$pki/signer.p12" "$unsigned" --out
check_once "attach_signatures.sh: a nearly full disk under its output folder leaves it as it was, with one line" \
  on_a_full_disk attaching packaging/attach_signatures.sh --build "$out/rebuild" \
  "$out/signed/signatures"

# The password from the environment reaches no program that the signing starts, neither by its
# environment nor by its command line; osslsigncode reads it from a pipe.
password_kept() {
  local log="$forged/execve.log" script='\[("[^"]*", )?"packaging/sign_release.sh"'
  rm -rf "$forged/password"
  QX17_SIGN_PASSWORD=$password strace -f -qq -v -s 65536 -e trace=execve -o "$log" \
    packaging/sign_release.sh --pkcs12 "$pki/signer.p12" --out "$forged/password" "$unsigned" \
    >/dev/null || return 1
  grep 'execve(' "$log" | grep -E "$script" >"$log.script"
  grep 'execve(' "$log" | grep -vE "$script" >"$log.others"
  echo "  $(wc -l <"$log.others") other programs started; the password shows in" \
    "$(grep -cF "$password" "$log.others") of them"
  # The script is started with the password in its environment, then starts over without it.
  [ "$(grep -cF "$password" "$log.others")" -eq 0 ] &&
    [ "$(tail -n 1 "$log.script" | grep -cF "$password")" -eq 0 ] &&
    [ "$(grep -E 'execve\("[^"]*osslsigncode", \["osslsigncode", "sign"' "$log.others" |
      grep -cF '"-readpass", "/dev/fd/3"')" -eq 2 ]
}
check_once "sign_release.sh: the password from the environment reaches only osslsigncode, by a pipe" \
  password_kept
