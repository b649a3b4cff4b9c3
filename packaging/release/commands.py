"""The five commands, and the one a Debian root runs."""

import argparse
import contextlib
import hashlib
import os
import re
import stat
import sys

import building
import certificates
import pe
import signature
import tools
import zips
from folders import Folder, read_file
from texts import BUILDINFO, ENTRIES, PROGRAM_NAME, PROGRAMS, Failure, note, say

BUILD_GONE = ("--build is gone: the release is now built in a scratch folder of the command's "
              "own, removed at its end")


def parse(argv, usage, values=(), flags=(), words=1):
    """Options as the entries take them: each value option once with a value that is not empty,
    `--` ending the options, exactly `words` words; anything else is refused with the usage
    line."""

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise Failure(f"{message}; {usage}")

    parser = Parser(prog="release", usage=usage, add_help=False, allow_abbrev=False)
    parser.add_argument("--help", action="store_true")
    for option in values:
        parser.add_argument(option)
    for option in flags:
        parser.add_argument(option, action="store_true")
    parser.add_argument("words", nargs="*")
    options = parser.parse_args(argv)
    if options.help:
        say(usage)
        sys.exit(0)
    for option in values:
        if getattr(options, option[2:].replace("-", "_")) == "":
            raise Failure(f"{option} needs a value; {usage}")
    if getattr(options, "build", None) is not None:
        raise Failure(f"{BUILD_GONE}; {usage}")
    if len(options.words) != words or not all(options.words):
        raise Failure(usage if len(options.words) <= words else
                      f"{words} {'word' if words == 1 else 'words'}, not "
                      f"{len(options.words)}; {usage}")
    return options


def release_of(path, what="release zip"):
    data, identity = read_file(path, what)
    return data, zips.read_release(data, path), identity


def checkout():
    commit = tools.checkout_commit()
    return commit, tools.release_epoch(commit)


def command_build(argv):
    usage = "usage: build_release.sh [--debian-root [--buildinfo BUILDINFO.txt]] DIR"
    options = parse(argv, usage, ["--buildinfo"], ["--debian-root"])
    info = None
    if options.buildinfo:
        if not options.debian_root:
            raise Failure(f"--buildinfo goes with --debian-root; {usage}")
        info = zips.ReleaseInfo(read_file(options.buildinfo, "BUILDINFO.txt")[0],
                                options.buildinfo)
    commit, epoch = checkout()
    out = Folder(options.words[0], "DIR")
    name, data, notes = building.build(commit, epoch, options.debian_root, info)
    for line in notes:
        note(line)
    out.write({name: data})
    # The path itself, for the caller to use, not a message.
    sys.stdout.buffer.write(os.fsencode(os.path.join(options.words[0], name)) + b"\n")


def command_pack(argv):
    options = parse(argv, "usage: pack_release.sh STAGE ZIP", words=2)
    stage, zip_path = options.words
    files = {}
    for name in ENTRIES[:-1]:
        files[name] = read_file(os.path.join(stage, name), name)[0]
    folder, name = os.path.split(zip_path)
    Folder(folder or ".", "the zip's folder").write({name: zips.pack(files, checkout()[1])})


def command_compile(argv):
    """In a Debian root: the release from the clone in FOLDER/src, packed into FOLDER."""
    folder, commit, epoch = argv
    if not re.fullmatch(r"[0-9a-f]{40}", commit) or not epoch.isdigit():
        raise Failure("usage: release.py compile FOLDER COMMIT EPOCH")
    log = os.open(os.path.join(folder, "build.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                  0o644)
    say(building.compile_release(folder, commit, int(epoch), log))


def same_signer(signatures):
    if len({s.fingerprint for s in signatures.values()}) > 1:
        raise Failure("the two programs carry different signers: " + "; ".join(
            f"{name} is {s.describe()}" for name, s in signatures.items()))


def osslsigncode(work, what, *argv):
    """The program an osslsigncode command writes; one that writes none fails, naming what it
    could not do and why."""
    out = os.path.join(work, "osslsigncode.out")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(out)
    ran = tools.run(["osslsigncode", *argv, "-out", out], cwd=work)
    try:
        with open(out, "rb") as stream:
            return stream.read()
    except FileNotFoundError:
        raise Failure(f"osslsigncode could not {what}: {signing_reason(ran.said)}") from None


def signing_reason(said):
    """Why osslsigncode failed, in one line: what it says it could not do, and the library's last
    error."""
    lines = [line.strip() for line in said.splitlines() if line.strip()]
    said = next((line for line in lines if line != "Failed" and ":error:" not in line), "")
    errors = [line.split(":") for line in lines if ":error:" in line]
    library = ": ".join(errors[-1][4:6]) if errors and len(errors[-1]) > 5 else ""
    return f"{said} ({library})" if said and library else said or library or "no reason given"


def attached(found, program, work):
    """The program with this signature put on by osslsigncode, which must attach exactly the
    bytes that were checked; None when it cannot."""
    # osslsigncode also judges the signer's chain, and fails where its authority is unknown
    # here, after writing the program: that verdict is this program's own to give.
    signed = osslsigncode(work, "put a signature on a program", "attach-signature", "-sigin",
                          certificates.write_scratch(work, "signature.der", found.der), "-in",
                          certificates.write_scratch(work, "program.exe", program))
    with contextlib.suppress(Failure):
        if signature.read_signature(signed, "") and pe.signature_der(signed) == found.der:
            return signed
    return None


def made_for(found, program, what):
    if pe.digest(program, found.algorithm) != found.program_digest:
        raise Failure(what)


def command_sign(argv):
    usage = ("usage: sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] "
             "UNSIGNED.zip (--help tells more)")
    if "--help" in argv[:argv.index("--") if "--" in argv else len(argv)]:
        say(usage.replace(" (--help tells more)", "") + "\n" + SIGN_HELP)
        return
    options = parse(argv, usage, ["--pkcs12", "--certs", "--key", "--pkcs11-module",
                                  "--pkcs11-engine", "--password-file", "--timestamp", "--out"])
    if not options.out:
        raise Failure(usage)
    zip_path, password = options.words[0], None
    if "QX17_SIGN_PASSWORD_FD" in os.environ:
        try:
            with open(int(os.environ.pop("QX17_SIGN_PASSWORD_FD")), "rb") as pipe:
                password = pipe.read()[:-1]  # the entry's here-string ends in a new line
        except (ValueError, OSError):
            raise Failure("QX17_SIGN_PASSWORD_FD names no pipe to read the password from: let "
                          "sign_release.sh take QX17_SIGN_PASSWORD itself") from None
    signer = signing_key(options)
    if options.password_file:
        password = read_file(options.password_file, "password file")[0]
    data, files, identity = release_of(zip_path)
    for program in PROGRAMS:
        if signature.read_signature(files[program], f"{program} in {zip_path}") is not None:
            raise Failure(f"{program} in {zip_path} is signed already: sign the unsigned release")
    epoch = checkout()[1]
    stated = zips.ReleaseInfo(files[BUILDINFO], zip_path).epoch()
    if stated != epoch:
        raise Failure(f"{zip_path} has the release time {stated} (its BUILDINFO.txt); this "
                      f"checkout's is {epoch}: set SOURCE_DATE_EPOCH={stated}")
    if zips.pack(files, epoch) != data:
        raise Failure(f"{zip_path} is not the release zip this program packs from its own files: "
                      f"{zips.first_difference(data, zips.pack(files, epoch))}")
    name = os.path.basename(zip_path)
    out = Folder(options.out, "--out")
    if out.identity(name) == identity:
        raise Failure("--out would put the signed release over the unsigned one: give another "
                      "folder")
    # A key on a token is read by its PKCS#11 module, which takes its settings from the
    # environment; a key in a file needs nothing of the caller's.
    env = tools.tool_env()
    if options.pkcs11_module:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QX17_SIGN_PASSWORD")}
    signatures = {}
    with building.scratch() as (work, _, _):
        for program in PROGRAMS:
            argv, pass_fds, feed = ["sign", *signer], (), None
            if password is not None:
                reading, writing = os.pipe()
                argv += ["-readpass", f"/dev/fd/{reading}"]
                pass_fds, feed = (reading,), (writing, password)
            argv += ["-h", "sha256", "-time", str(epoch), "-n", PROGRAM_NAME]
            if options.timestamp:
                argv += ["-ts", options.timestamp]
            unsigned = certificates.write_scratch(work, "unsigned.exe", files[program])
            signed_path = os.path.join(work, "signed.exe")
            with contextlib.suppress(FileNotFoundError):
                os.unlink(signed_path)
            ran = tools.run(["osslsigncode", *argv, "-in", unsigned, "-out", signed_path],
                            env=env, cwd=work, pass_fds=pass_fds, feed=feed)
            if ran.code != 0 or not os.path.isfile(signed_path):
                raise Failure(f"osslsigncode could not sign {program}: {signing_reason(ran.said)}")
            signed = read_file(signed_path, "signed program")[0]
            what = f"the signature osslsigncode made for {program}"
            found = signature.read_signature(signed, what)
            if found is None:
                raise Failure(f"{what} is missing")
            signature.checked(found, work, None, what)
            made_for(found, signed, f"{what} was made for other bytes")
            files[program], signatures[program] = signed, found
            say(f"{program}: {found.describe()}")
    same_signer(signatures)
    pem = certificates.asn1()[2]
    new = {name: zips.pack(files, epoch)}
    new.update({f"signatures/{program}.pem": pem.armor("PKCS7", signatures[program].der)
                for program in PROGRAMS})
    out.write(new)
    say(f"signed release: {os.path.join(options.out, name)}, SHA-256 "
        f"{hashlib.sha256(new[name]).hexdigest()}")
    say(f"detached signatures: {os.path.join(options.out, 'signatures')}")


SIGN_HELP = """KEY, one of:
  --pkcs12 FILE                  the signer's certificate chain and key in one PKCS#12 file
  --certs CHAIN.pem --key FILE   the chain, signer's certificate first, and its key file
  --certs CHAIN.pem --pkcs11-module MODULE --key URI [--pkcs11-engine ENGINE]
                                 a key on a PKCS#11 token, named by its RFC 7512 URI
The password of the PKCS#12 file or the key, or the token's PIN, comes from --password-file or
from the environment variable QX17_SIGN_PASSWORD, never from the command line; only osslsigncode
receives it, through a pipe. --timestamp URL adds an RFC 3161 time stamp from that server.
Writes DIR/<the zip's name> and DIR/signatures/{32-bit,64-bit}/qx17_701.exe.pem, all at once
when everything else has worked: a failure or a signal leaves DIR as it was, with one line and
exit code 1."""


def signing_key(options):
    """osslsigncode's options for the key; the password stays off every command line."""
    given = [o for o in ("pkcs12", "certs", "key", "pkcs11_module", "pkcs11_engine")
             if getattr(options, o)]
    if options.pkcs12:
        if given != ["pkcs12"]:
            raise Failure("--pkcs12 goes alone, without --certs, --key or PKCS#11 options")
        return ["-pkcs12", existing(options.pkcs12, "PKCS#12 file")]
    if not options.certs or not options.key:
        raise Failure("no key: give --pkcs12, --certs with --key, or a PKCS#11 module"
                      if not given else "--certs and --key go together"
                      if not options.pkcs11_module else
                      "a PKCS#11 key needs --certs and --key (the key's URI)")
    chain = ["-certs", existing(options.certs, "certificate chain")]
    if options.pkcs11_module:
        engine = ["-pkcs11engine", options.pkcs11_engine] if options.pkcs11_engine else []
        return [*engine, "-pkcs11module", options.pkcs11_module, *chain, "-key", options.key]
    if options.pkcs11_engine:
        raise Failure("--pkcs11-engine needs --pkcs11-module")
    return [*chain, "-key", existing(options.key, "key file")]


def existing(path, what):
    if not os.path.isfile(path):
        raise Failure(f"no {what} '{path}'")
    return path


def command_attach(argv):
    usage = "usage: attach_signatures.sh [--] SIGNATURES OUT"
    folder, out_path = parse(argv, usage, ["--build"], words=2).words
    signatures, paths = {}, {}
    for program in PROGRAMS:
        paths[program] = os.path.join(folder, program + ".pem")
        signatures[program] = signature.one_signature(
            read_file(paths[program], "signature")[0], paths[program])
    same_signer(signatures)
    commit, epoch = checkout()
    out = Folder(out_path, "OUT")
    name, data, _ = building.build(commit, epoch)
    files = zips.read_release(data, "the built release")
    with building.scratch() as (work, _, _):
        for program in PROGRAMS:
            signature.checked(signatures[program], work, None, paths[program])
            signed = attached(signatures[program], files[program], work)
            if signed is None:
                raise Failure(f"cannot put {paths[program]} on {program}")
            made_for(signatures[program], signed,
                     f"{paths[program]} was not made for the {program} built from {commit[:12]}")
            files[program] = signed
            say(f"{program}: {signatures[program].describe()}")
    new = {name: zips.pack(files, epoch)}
    out.write(new)
    say(f"signed release: {os.path.join(out_path, name)}, SHA-256 "
        f"{hashlib.sha256(new[name]).hexdigest()}")
