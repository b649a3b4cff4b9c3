# shellcheck shell=bash
# Sourced by tests/signed_release.sh after tests/release/hostile_checks.sh, with the helpers of
# both: what a hostile tester found where the release program still rebuilt rules by hand, each a
# check of its own. Signers whose certificates are not for signing code; a zip that is not the
# one the program packs; paths as the system resolves them rather than as their text reads; the
# kept build folder gone; signals right after a folder is made; and lines that name the real
# cause: a signed last commit, a read-only TMPDIR, a removed working folder, another user's
# checkout, no descriptor left for the password's pipe.
# shellcheck disable=SC2154 # trust, and the helpers, are hostile_checks.sh's

: "${out:?}" "${pki:?}" "${forged:?}" "${password:?}" "${unsigned:?}" "${signed:?}" \
  "${zip_name:?}" "${release_epoch:?}" "${built_programs:?}" "${fingerprint:?}" "${head:?}"
repository=$(pwd)

# ran, from the folder $1.
ran_in() {
  local dir=$1
  shift
  # shellcheck disable=SC2016 # the script runs in bash, with its own arguments
  ran bash -c 'cd "$1" && shift && exec "$@"' _ "$dir" "$@"
}
# sign_release.sh as the publisher, from anywhere.
publisher_signs=(env QX17_SIGN_PASSWORD="$password" "$repository/packaging/sign_release.sh"
  --pkcs12 "$pki/signer.p12")

# A certificate that names the publisher but is an authority's, or whose key only enciphers keys,
# or is no RSA key, or that has expired, neither signs a release nor passes as its signer, however
# the zip was signed; each is refused with its own reason.
wrong_kind_of_signer() {
  local name=$1 reason=$2 verify_reason=$3 dir="$forged/signer_$1" program
  rm -rf "$dir"
  mkdir -p "$dir"
  [ -f "$pki/$name.pem" ] || /usr/bin/python3 tests/release/forge_signature.py certificate \
    "$name" "$pki" "$pki/$name.pem" "$pki/$name.key"
  cat "$pki/$name.pem" "$pki/intermediate.pem" >"$dir/chain.pem"
  ran packaging/sign_release.sh --certs "$dir/chain.pem" --key "$pki/$name.key" --out "$dir/out" \
    "$unsigned"
  refused_with "$reason" && [ ! -e "$dir/out" ] || return 1
  unpacked "$unsigned" "$dir/stage"
  for program in 32-bit/qx17_701.exe 64-bit/qx17_701.exe; do
    rm -f "$dir/signed.exe"
    osslsigncode sign -certs "$dir/chain.pem" -key "$pki/$name.key" -h sha256 \
      -time "$release_epoch" -n "QX17 service utility" -in "$built_programs/$program" \
      -out "$dir/signed.exe" >/dev/null && mv "$dir/signed.exe" "$dir/stage/$program" || return 1
  done
  packaging/pack_release.sh "$dir/stage" "$dir/$zip_name"
  ran packaging/verify_release.sh "${trust[@]}" "$dir/$zip_name"
  refused_with "$verify_reason"
}
while IFS='|' read -r what name reason verify_reason; do
  verify_reason=${verify_reason:-$reason}
  check_once "a certificate $what neither signs a release nor verifies as its signer" \
    wrong_kind_of_signer "$name" "$reason" "${verify_reason//AUTHORITY/$pki/root.pem}"
done <<'EOF'
of an authority, with the publisher's name|ca_signer|its signer's certificate is a certificate authority's
for key encipherment only, with the publisher's name|encipherment|its signer's certificate does not allow digital signatures
with two key usages, the first for key encipherment only|two-key-usages|has an extension twice
with an ECDSA key, whose signatures anyone can alter|ec_signer|its signature's signature algorithm is sha256_ecdsa, which a release does not use
that has expired|expired|its signer's certificate is valid from|does not lead to an authority in AUTHORITY: certificate has expired
EOF

# Without --ca, nothing vouches for a chain whose top the signature does not sign itself.
chain_top_unverified() {
  ran packaging/verify_release.sh --signer "$fingerprint" "$signed"
  refused_with "nothing here verifies the certificate for CN=QX17 Throwaway Code Signing CA in its signature: give the authority that issued it with --ca"
}
check_once "verify_release.sh without --ca refuses a chain whose top certificate nothing here verifies" \
  chain_top_unverified

# Signing takes only a zip that is what the program packs from its own files.
repacked_unsigned() {
  local dir="$forged/repacked_unsigned"
  rm -rf "$dir"
  repacked "$unsigned" "$forged/repacked_unsigned.zip" >/dev/null 2>&1
  ran "${publisher_signs[@]}" --out "$dir" "$forged/repacked_unsigned.zip"
  refused_with "is not a release zip as this program packs one" && [ ! -e "$dir" ]
}
check_once "sign_release.sh refuses an unsigned zip packed otherwise than the release" \
  repacked_unsigned

# Paths as the system resolves them: with link leading to x/sub, link/../x is x/x and link/.. is
# x, whatever the text would give if shortened.
paths_resolved_by_the_system() {
  local dir="$forged/resolved" zip
  rm -rf "$dir"
  mkdir -p "$dir/x/sub"
  ln -s x/sub "$dir/link"
  cp "$unsigned" "$dir/x/$zip_name"
  ran_in "$dir" "${publisher_signs[@]}" --out link/.. "x/$zip_name"
  refused_with "--out would put the signed release over the unsigned one" &&
    cmp "$dir/x/$zip_name" "$unsigned" || return 1
  ran_in "$dir" "${publisher_signs[@]}" --out link/../x "x/$zip_name"
  [ "$code" -eq 0 ] && grep -qxF "signed release: link/../x/$zip_name, SHA-256 $(sha256sum <"$signed" | cut -d' ' -f1)" \
    "$forged/case.out" && cmp "$dir/x/x/$zip_name" "$signed" && cmp "$dir/x/$zip_name" "$unsigned" ||
    return 1
  ran_in "$dir" "$repository/packaging/attach_signatures.sh" "$out/signed/signatures" link/../y
  [ "$code" -eq 0 ] && cmp "$dir/x/y/$zip_name" "$signed" || return 1
  zip=$(cd "$dir" && "$repository/packaging/build_release.sh" link/../z) &&
    [ "$zip" = "link/../z/$zip_name" ] && cmp "$dir/x/z/$zip_name" "$unsigned" &&
    [ "$(ls -A "$dir")" = "$(printf '%s\n' link x)" ]
}
check_once "sign, attach and build write where the system resolves link/../x, and say so" \
  paths_resolved_by_the_system

# build_release.sh DIR puts its zip into DIR, made if missing, and nothing else: with umask 002
# a second build into the same new folder works as the first, and a path too long for make (more
# than 3,000 characters) is no matter, since the build is always in a scratch folder.
build_into_a_folder() {
  local dir="$forged/build_into" long first second part
  rm -rf "$dir"
  first=$(umask 002 && packaging/build_release.sh "$dir/new/build") &&
    second=$(umask 002 && packaging/build_release.sh "$dir/new/build") &&
    [ "$first" = "$second" ] && cmp "$first" "$unsigned" &&
    [ "$(ls -A "$dir/new/build")" = "$zip_name" ] || return 1
  long="$dir/long"
  for part in $(seq 12); do
    long+=/$(printf "$part%.0s" $(seq 250) | cut -c1-250)
  done
  ran packaging/build_release.sh "$long"
  [ "$code" -eq 0 ] && cmp "$long/$zip_name" "$unsigned"
}
check_once "build_release.sh: a new folder twice under umask 002, and a path of 3,000 characters" \
  build_into_a_folder

# A signal right after each folder a command makes: the line is true, and no folder it made is
# left, in OUT's folder, in DIR's folder or in TMPDIR (unless the new files were in place, in
# which case OUT holds exactly them). strace sends SIGTERM as the N-th mkdirat begins.
signal_after_each_folder() {
  local dir="$forged/after_mkdir" n command
  for command in sign verify build; do
    for n in 1 2 3 4 5 6; do
      rm -rf "$dir"
      mkdir -p "$dir/tmp" "$dir/parent"
      case $command in
        sign) set -- "${publisher_signs[@]}" --out "$dir/parent/out/new" "$unsigned" ;;
        verify) set -- packaging/verify_release.sh "${trust[@]}" "$signed" ;;
        build) set -- packaging/build_release.sh "$dir/parent/out/new" ;;
      esac
      export TMPDIR="$dir/tmp"
      ran strace -qq -o /dev/null -e trace=mkdirat -e "inject=mkdirat:signal=TERM:when=$n" \
        "$@"
      unset TMPDIR
      [ -z "$(ls -A "$dir/tmp")" ] || { echo "  $command, mkdirat $n: left in TMPDIR"; return 1; }
      if grep -qF "stopped by SIGTERM; the new files are in place all the same" "$forged/case.err"; then
        [ "$command" = sign ] && cmp "$dir/parent/out/new/$zip_name" "$signed" &&
          [ "$(ls -A "$dir/parent/out/new")" = "$(printf '%s\n' "$zip_name" signatures)" ] ||
          return 1
      elif refused_with "stopped by SIGTERM; nothing was changed"; then
        [ -z "$(ls -A "$dir/parent")" ] || { echo "  $command, mkdirat $n: left a folder"; return 1; }
      else
        # Fewer folders than n: the command ran to its end.
        [ "$code" -eq 0 ] || return 1
      fi
    done
  done
}
check_once "SIGTERM right after any folder is made: the line is true and nothing made is left" \
  signal_after_each_folder

# The last commit signed, with log.showSignature set in the checkout: the release's time is read
# from the commit itself.
signed_last_commit() {
  local dir="$forged/signed_commit" tree commit
  rm -rf "$dir"
  git clone -q . "$dir/checkout"
  tree=$(git -C "$dir/checkout" rev-parse 'HEAD^{tree}')
  printf 'tree %s\nparent %s\nauthor A <a@example> %s +0000\ncommitter A <a@example> %s +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n\nsigned\n' \
    "$tree" "$head" "$release_epoch" "$release_epoch" >"$dir/commit"
  commit=$(git -C "$dir/checkout" hash-object -t commit -w "$dir/commit")
  git -C "$dir/checkout" update-ref HEAD "$commit"
  git -C "$dir/checkout" config log.showSignature true
  ran env HOME="$dir/home" "$dir/checkout/packaging/build_release.sh" "$dir/out"
  [ "$code" -eq 0 ] && unzip -p "$dir/out/$zip_name" BUILDINFO.txt | grep -qF "Release time: $release_epoch ("
}
check_once "a signed last commit with log.showSignature set: the release's time is the commit's" \
  signed_last_commit

# A scratch folder that cannot be made is named as such; a working folder that is gone is no
# matter to paths given whole.
scratch_and_working_folder() {
  local dir="$forged/scratch_cases"
  rm -rf "$dir"
  mkdir -p "$dir/readonly" "$dir/gone"
  code=0
  # shellcheck disable=SC2016 # the script runs in the new namespace, with its own arguments
  unshare --mount --propagation private -- "$BASH" -c '
    mount -t tmpfs -o ro qx17-read-only "$1" && TMPDIR=$1 packaging/verify_release.sh "$2"' \
    _ "$dir/readonly" "$unsigned" >"$forged/case.out" 2>"$forged/case.err" || code=$?
  sed 's/^/  /' "$forged/case.err"
  refused_with "cannot make a scratch folder in '$dir/readonly': Read-only file system" || return 1
  # shellcheck disable=SC2016 # the script runs in bash, with its own arguments
  ran bash -c 'cd "$1" && rmdir "$1" && shift && exec "$@"' _ "$dir/gone" env TMPDIR="$dir" \
    "$repository/packaging/verify_release.sh" "${trust[@]}" "$signed"
  passed && [ "$(ls -A "$dir")" = readonly ]
}
check_once "a read-only TMPDIR is named as such; a removed working folder is no matter" \
  scratch_and_working_folder

# A checkout that belongs to another user: named, with what to do; through sudo, git's own rule
# lets its owner's root build it.
another_users_checkout() {
  local dir="$forged/others" zip
  rm -rf "$dir"
  git clone -q . "$dir/checkout"
  chown -R nobody: "$dir/checkout"
  ran "$dir/checkout/packaging/build_release.sh" "$dir/out"
  refused_with "belongs to another user, and git takes nothing from it for you" &&
    grep -qF "run the release commands as its owner, or in a clone of your own" "$forged/case.err" &&
    [ ! -e "$dir/out" ] || return 1
  zip=$(SUDO_UID=$(id -u nobody) "$dir/checkout/packaging/build_release.sh" "$dir/out") &&
    cmp "$zip" "$unsigned"
}
check_once "a checkout of another user's is named with what to do, and builds through sudo" \
  another_users_checkout

# No descriptor left for the password's pipe: one line that says so, and nothing signed. A
# limit that leaves a few signs as usual.
descriptor_limits() {
  local dir="$forged/descriptors"
  rm -rf "$dir"
  ran bash -c 'ulimit -n 6 && exec "$@"' _ env QX17_SIGN_PASSWORD="$password" \
    packaging/sign_release.sh --pkcs12 "$pki/signer.p12" --out "$dir" "$unsigned"
  refused_with "cannot hand the password on through a pipe" && [ ! -e "$dir" ] || return 1
  ran bash -c 'ulimit -n 32 && exec "$@"' _ env QX17_SIGN_PASSWORD="$password" \
    packaging/sign_release.sh --pkcs12 "$pki/signer.p12" --out "$dir" "$unsigned"
  [ "$code" -eq 0 ] && cmp "$dir/$zip_name" "$signed"
}
check_once "ulimit -n: the password's pipe named when no descriptor is left, signing as usual at 32" \
  descriptor_limits

# What a hostile tester found in the program of modules, each a check of its own.

# A device or a pipe where a zip goes is no file of a release's: it is left as it is.
no_file_where_the_zip_goes() {
  local dir="$forged/no_file" target
  rm -rf "$dir"
  mkdir -p "$dir"
  mknod -m 666 "$dir/null" c 1 3
  mkfifo "$dir/fifo"
  for target in null fifo; do
    ran packaging/pack_release.sh "$built_programs" "$dir/$target"
    refused_with "'$target' is there, and is no file" || return 1
  done
  [ -c "$dir/null" ] && [ -p "$dir/fifo" ] && [ "$(ls -A "$dir")" = "$(printf 'fifo\nnull')" ]
}
check_once "pack_release.sh leaves a device or a pipe where the zip goes as it is" \
  no_file_where_the_zip_goes

# A signal as a tool is started ends the tool too, and leaves nothing in TMPDIR.
signal_as_a_tool_starts() {
  local dir="$forged/tool_start" n
  for n in 1 2 3 4 5; do
    rm -rf "$dir"
    mkdir -p "$dir/tmp"
    export TMPDIR="$dir/tmp"
    ran strace -qq -o /dev/null -e trace=clone,clone3,fork,vfork \
      -e "inject=clone,clone3,fork,vfork:signal=TERM:when=$n" packaging/build_release.sh "$dir/out"
    unset TMPDIR
    sleep 1
    refused_with "stopped by SIGTERM; nothing was changed" && [ -z "$(ls -A "$dir/tmp")" ] &&
      [ ! -e "$dir/out" ] && ! pgrep -f "$dir/tmp" >/dev/null || return 1
  done
}
check_once "SIGTERM as each of the first tools starts: no tool left running, nothing left" \
  signal_as_a_tool_starts

# Fewer descriptors than the program needs, a TMPDIR with no room for one more name, and output
# that cannot be written: one line each, naming the cause, and nothing left.
limits_named() {
  local dir="$forged/limits"
  rm -rf "$dir"
  mkdir -p "$dir/tmp"
  ran bash -c 'ulimit -n 20 && exec "$@"' _ env TMPDIR="$dir/tmp" packaging/build_release.sh \
    "$dir/out"
  refused_with "needs 32 open files at once, and ulimit -n allows 20" &&
    [ -z "$(ls -A "$dir/tmp")" ] && [ ! -e "$dir/out" ] || return 1
  code=0
  # shellcheck disable=SC2016 # the script runs in the new namespace, with its own arguments
  unshare --mount --propagation private -- "$BASH" -c '
    mount -t tmpfs -o nr_inodes=1 qx17-no-inode "$1" &&
      TMPDIR=$1 packaging/verify_release.sh "$2"' _ "$dir/tmp" "$unsigned" \
    >"$forged/case.out" 2>"$forged/case.err" || code=$?
  refused_with "cannot make a scratch folder in '$dir/tmp': No space left on device" || return 1
  ran bash -c 'exec "$@" >/dev/full' _ packaging/verify_release.sh "$unsigned"
  refused_with "its output cannot be written: No space left on device" || return 1
  ran bash -c 'exec "$@" >/dev/full' _ packaging/build_release.sh "$dir/full"
  refused_with "its output cannot be written: No space left on device"
}
check_once "too few descriptors, no room in TMPDIR, output to a full disk: one line each" \
  limits_named

# A replacement of the last commit in the checkout changes neither the release's time nor its
# commit: git is told to take no replacements.
replaced_commit() {
  local dir="$forged/replaced" tree parent new
  rm -rf "$dir"
  git clone -q . "$dir/checkout"
  tree=$(git -C "$dir/checkout" rev-parse 'HEAD^{tree}')
  parent=$(git -C "$dir/checkout" rev-parse HEAD~1)
  new=$(printf 'tree %s\nparent %s\nauthor A <a@example> 1600000000 +0000\ncommitter A <a@example> 1600000000 +0000\n\nreplaced\n' \
    "$tree" "$parent" | git -C "$dir/checkout" hash-object -t commit -w --stdin)
  git -C "$dir/checkout" replace HEAD "$new"
  ran "$dir/checkout/packaging/build_release.sh" "$dir/out"
  [ "$code" -eq 0 ] && unzip -p "$dir/out/$zip_name" BUILDINFO.txt |
    grep -qF "Release time: $release_epoch ("
}
check_once "a replacement of the last commit changes nothing of the release" replaced_commit

# SIGABRT from another program is a signal like any other.
abort_signal() {
  local dir="$forged/abort"
  rm -rf "$dir"
  mkdir -p "$dir/tmp"
  ran env TMPDIR="$dir/tmp" strace -qq -o /dev/null -e trace=mkdirat \
    -e inject=mkdirat:signal=ABRT:when=2 packaging/build_release.sh "$dir/out"
  refused_with "stopped by SIGABRT; nothing was changed" && [ -z "$(ls -A "$dir/tmp")" ] &&
    [ ! -e "$dir/out" ]
}
check_once "SIGABRT gives its one line and leaves nothing" abort_signal
