"""The five commands, and the one a Debian root runs."""

import argparse
from datetime import datetime, timezone
import contextlib
import hashlib
import os
import sys

import building
import certificates
import signature
import zips
from certificates import Authorities, fingerprint_key, write_scratch
from folders import Folder, read_file
from signature import pe_digest, signature_der
from texts import (BUILDINFO, COMMAND, ENTRIES, PROGRAM_NAME, PROGRAMS, Failure, Refused, note,
                   say)
from tools import checkout, run


def parse(argv, usage, values=(), flags=(), words=1):
    """Options as the entries take them, and `words` words; anything else gets the usage line."""

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise Failure(f"{message}; {usage}")

    parser = Parser(prog="release", usage=usage, add_help=False, allow_abbrev=False)
    for option in ["--help", *flags]:
        parser.add_argument(option, action="store_true")
    for option in ["words", *values]:
        parser.add_argument(option, nargs="*" if option == "words" else None)
    options = parser.parse_args(argv)
    if options.help:
        say(usage)
        sys.exit(0)
    for option in values:
        if getattr(options, option[2:].replace("-", "_")) == "":
            raise Failure(f"{option} needs a value; {usage}")
    if getattr(options, "build", None) is not None:
        raise Failure("--build is gone: the release is now built in a scratch folder of the "
                      f"command's own, removed at its end; {usage}")
    if len(options.words) != words or not all(options.words):
        raise Failure(usage)
    return options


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
    say(None, raw=os.fsencode(os.path.join(options.words[0], name)) + b"\n")


def command_pack(argv):
    stage, zip_path = parse(argv, "usage: pack_release.sh STAGE ZIP", words=2).words
    files = {name: read_file(os.path.join(stage, name), name)[0] for name in ENTRIES[:-1]}
    folder, name = os.path.split(zip_path)
    Folder(folder or ".", "the zip's folder").write({name: zips.pack(files, checkout()[1])})


def command_compile(argv):
    """In a Debian root: the release from the clone in FOLDER/src, packed into FOLDER."""
    folder, commit, epoch = argv
    log = os.open(os.path.join(folder, "build.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                  0o644)
    say(building.compile_release(folder, commit, int(epoch), log))


def release_zip(path, epoch, commit=None):
    """A release zip of this time (and commit), the very zip pack() gives from its own files."""
    data, identity = read_file(path, "release zip")
    files = zips.release_files(data, path)
    info = zips.ReleaseInfo(files[BUILDINFO], path)
    info.check(epoch, commit)
    packed = zips.pack(files, epoch)
    if packed != data:
        raise Failure(f"{path} is not a release zip as this program packs one: "
                      f"{zips.first_difference(data, packed)}")
    return data, identity, files, info


def same_signer(signatures):
    if len({s.fingerprint for s in signatures.values()}) > 1:
        raise Failure("the two programs carry different signers: " + "; ".join(
            f"{name} is {s.describe()}" for name, s in signatures.items()))


def osslsigncode(work, what, *argv, env=None, pass_fds=(), feed=None):
    """The program osslsigncode writes; where it writes none, what it says and its last error."""
    out = os.path.join(work, f"osslsigncode.{os.urandom(4).hex()}")
    ran = run(["osslsigncode", *argv, "-out", out], env=env, pass_fds=pass_fds, feed=feed)
    with contextlib.suppress(FileNotFoundError), open(out, "rb") as stream:
        if ran.code == 0 or argv[0] != "sign":
            return stream.read()
    lines = [line.strip() for line in ran.said.splitlines() if line.strip()]
    said = next((line for line in lines if line != "Failed" and ":error:" not in line), "")
    errors = [line.split(":") for line in lines if ":error:" in line]
    library = ": ".join(errors[-1][4:6]) if errors and len(errors[-1]) > 5 else ""
    raise Failure(f"osslsigncode could not {what}: " + (
        f"{said} ({library})" if said and library else said or library or "no reason given"))


def attached(found, program, work):
    """The program with the very bytes of this signature put on by osslsigncode, or None."""
    # osslsigncode also judges the signer's chain, and fails where its authority is unknown
    # here, after writing the program: that verdict is this program's own to give.
    signed = osslsigncode(work, "put a signature on a program", "attach-signature", "-sigin",
                          write_scratch(work, "signature.der", found.der), "-in",
                          write_scratch(work, "program.exe", program))
    with contextlib.suppress(Refused):
        if signature_der(signed) == found.der:
            return signed
    return None


def signed_program(files, program, signed, found, work, what, made_for):
    """Puts a program signed with a checked signature, made for its very bytes, into the set."""
    signature.checked(found, work, None, what)
    if pe_digest(signed, found.algorithm) != found.program_digest:
        raise Failure(made_for)
    files[program] = signed
    say(f"{program}: {found.describe()}")


def written(out, path, new):
    out.write(new)
    name = next(iter(new))
    say(f"signed release: {os.path.join(path, name)}, SHA-256 "
        f"{hashlib.sha256(new[name]).hexdigest()}")


def command_attach(argv):
    folder, out_path = parse(argv, "usage: attach_signatures.sh [--] SIGNATURES OUT",
                             ["--build"], words=2).words
    paths = {program: os.path.join(folder, program + ".pem") for program in PROGRAMS}
    signatures = {program: signature.one_signature(read_file(path, "signature")[0], path)
                  for program, path in paths.items()}
    same_signer(signatures)
    commit, epoch = checkout()
    out = Folder(out_path, "OUT")
    name, data, _ = building.build(commit, epoch)
    files = zips.release_files(data, "the built release")
    with building.scratch() as work:
        for program, found in signatures.items():
            signed = attached(found, files[program], work)
            if signed is None:
                raise Failure(f"cannot put {paths[program]} on {program}")
            signed_program(files, program, signed, found, work, paths[program],
                           f"{paths[program]} was not made for the {program} built from "
                           f"{commit[:12]}")
    written(out, out_path, {name: zips.pack(files, epoch)})


SIGN_USAGE = ("usage: sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] "
              "UNSIGNED.zip")
SIGN_HELP = """KEY: --pkcs12 FILE, --certs CHAIN.pem --key FILE, or --certs CHAIN.pem
--pkcs11-module MODULE --key URI [--pkcs11-engine ENGINE]. The password comes from
--password-file or QX17_SIGN_PASSWORD, through a pipe to osslsigncode alone. docs/release.md
tells more."""


def signing_key(options):
    """osslsigncode's options for the key; the password stays off every command line."""
    for path, what in ((options.pkcs12, "PKCS#12 file"), (options.certs, "certificate chain"),
                       (not options.pkcs11_module and options.key, "key file")):
        if path and not os.path.isfile(path):
            raise Failure(f"no {what} '{path}'")
    if options.pkcs12 and not (options.certs or options.key or options.pkcs11_module or
                               options.pkcs11_engine):
        return ["-pkcs12", options.pkcs12]
    if options.pkcs12 or not options.certs or not options.key or (options.pkcs11_engine and
                                                                   not options.pkcs11_module):
        raise Failure("give the key as --pkcs12 FILE alone, as --certs CHAIN.pem with --key "
                      "FILE, or as --certs CHAIN.pem with --pkcs11-module MODULE and --key URI")
    engine = ["-pkcs11engine", options.pkcs11_engine] if options.pkcs11_engine else []
    module = ["-pkcs11module", options.pkcs11_module] if options.pkcs11_module else []
    return [*engine, *module, "-certs", options.certs, "-key", options.key]


def command_sign(argv):
    if "--help" in argv[:argv.index("--") if "--" in argv else len(argv)]:
        say(f"{SIGN_USAGE}\n{SIGN_HELP}")
        return
    options = parse(argv, f"{SIGN_USAGE} (--help tells more)",
                    ["--pkcs12", "--certs", "--key", "--pkcs11-module", "--pkcs11-engine",
                     "--password-file", "--timestamp", "--out"])
    if not options.out:
        raise Failure(f"{SIGN_USAGE} (--help tells more)")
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
        password = read_file(options.password_file, "password file", pipe=True)[0]
    epoch = checkout()[1]
    _, identity, files, _ = release_zip(zip_path, epoch)
    for program in PROGRAMS:
        if signature.read_signature(files[program], f"{program} in {zip_path}") is not None:
            raise Failure(f"{program} in {zip_path} is signed already: sign the unsigned release")
    name, out = os.path.basename(zip_path), Folder(options.out, "--out")
    with contextlib.suppress(FileNotFoundError):
        there = os.stat(name, dir_fd=out.descriptor, follow_symlinks=False)
        if (there.st_dev, there.st_ino) == identity:
            raise Failure("--out would put the signed release over the unsigned one: give "
                          "another folder")
    # A key on a token is read by its PKCS#11 module, which takes its settings from the
    # environment; a key in a file needs nothing of the caller's.
    env = None
    if options.pkcs11_module:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QX17_SIGN_PASSWORD")}
    signatures = {}
    with building.scratch() as work:
        for program in PROGRAMS:
            argv, pass_fds, feed = ["sign", *signer], (), None
            if password is not None:
                reading, writing = os.pipe()
                argv += ["-readpass", f"/dev/fd/{reading}"]
                pass_fds, feed = (reading,), (writing, password)
            argv += ["-h", "sha256", "-time", str(epoch), "-n", PROGRAM_NAME]
            argv += ["-ts", options.timestamp] if options.timestamp else []
            signed = osslsigncode(work, f"sign {program}", *argv, "-in",
                                  write_scratch(work, "unsigned.exe", files[program]),
                                  env=env, pass_fds=pass_fds, feed=feed)
            what = f"the signature osslsigncode made for {program}"
            signatures[program] = found = signature.read_signature(signed, what)
            if found is None:
                raise Failure(f"{what} is missing")
            valid = (found.chain[0].not_valid_before, found.chain[0].not_valid_after)
            if not valid[0] <= datetime.now(timezone.utc) <= valid[1]:
                raise Failure(f"its signer's certificate is valid from {valid[0]} to {valid[1]}")
            signed_program(files, program, signed, found, work, what,
                           f"{what} was made for other bytes")
    same_signer(signatures)
    written(out, options.out, {name: zips.pack(files, epoch), **{
        f"signatures/{program}.pem": certificates.asn1()[2].armor("PKCS7", found.der)
        for program, found in signatures.items()}})
    say(f"detached signatures: {os.path.join(options.out, 'signatures')}")


def command_verify(argv):
    usage = ("usage: verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--debian-root] [--] "
             "RELEASE.zip")
    options = parse(argv, usage, ["--signer", "--ca", "--build"], ["--debian-root"])
    zip_path, trusted = options.words[0], Authorities()
    required = None if options.signer is None else fingerprint_key(options.signer)
    if options.signer is not None and not required:
        raise Failure(f"--signer wants a SHA-256 fingerprint: 64 hex digits, or 32 pairs with "
                      f"colons, not '{options.signer}'; {usage}")
    if options.ca is not None:
        authority = read_file(options.ca, "authority file")[0]
        trusted = Authorities(authority, options.ca)
        if not trusted:
            raise Failure(f"--ca '{options.ca}' holds no certificate in PEM; {usage}")
    commit, epoch = checkout()
    given_zip, _, given, info = release_zip(zip_path, epoch, commit)
    short = commit[:12]
    say(f"BUILDINFO.txt: built from {short} on {info.debian}")
    signatures = {}
    with building.scratch() as work:
        for program in PROGRAMS:
            found = signature.read_signature(given[program], program)
            if found is None and required:
                raise Failure(f"{program} is not signed")
            if found is None:
                continue
            if found.stamp and not trusted.where:
                # Anyone can make a time stamp; only its authority's chain tells one from another.
                raise Failure(f"{program}: its signature carries a time stamp, which only its "
                              "authority can vouch for: give that authority with --ca")
            signature.checked(found, work, trusted, program)
            if pe_digest(given[program], found.algorithm) != found.program_digest:
                raise Failure(f"{program}: its signature was made for other bytes than its own")
            if required and fingerprint_key(found.fingerprint) != required:
                raise Failure(f"{program} is {found.describe()}, not by the required "
                              "certificate")
            why = trusted.where and found.leads_to(write_scratch(work, "authority.pem", authority),
                                                   work)
            if why:
                raise Failure(f"{program}: its signer's certificate, or its time stamp's, does "
                              f"not lead to an authority in {options.ca}: {why}")
            signatures[program] = found
        if len(signatures) == 1:
            raise Failure("one program is signed and the other is not")
        same_signer(signatures)
        _, built_zip, notes = building.build(commit, epoch, options.debian_root, info)
        for line in notes:
            say(f"  {line}")
        built = zips.release_files(built_zip, "the built release")
        toolchains = zips.ReleaseInfo(built[BUILDINFO], "the build").differences(info)
        say(f"toolchain: not the release's: {toolchains}" if toolchains else
            "toolchain: the release's, package for package")
        advice = ("QX17_DEBIAN_MIRROR can name a snapshot of the archive of the release's date"
                  if options.debian_root else "rebuild in the release's toolchain with "
                  "--debian-root")
        drift = f" here, and the toolchains differ: {toolchains}; {advice}" if toolchains else ""
        for program in PROGRAMS:
            found = signatures.get(program)
            # Its signature put on the build must give the very program: all else is the build.
            if given[program] != (attached(found, built[program], work) if found else
                                  built[program]):
                raise Failure(f"{program}{' without its signature' if found else ''} differs "
                              f"from the program built from {short}{drift}")
            what = f"{found.describe()}; without its signature" if found else "unsigned;"
            say(f"{program}: {what} it is the reproducible build of {short}")
    if toolchains:
        raise Failure(f"{zip_path}: its BUILDINFO.txt names another toolchain than this one, "
                      f"which builds these very programs: {toolchains}; {advice}")
    # Packed again from the build, with the zip's own signatures on.
    built.update({program: given[program] for program in signatures})
    expected = zips.pack(built, epoch)
    if given_zip != expected:
        raise Failure(f"{zip_path} is not the release of {short}: "
                      f"{zips.first_difference(given_zip, expected)}")
    say(f"SHA256SUMS.txt, README.txt, BUILDINFO.txt and the zip itself: as built from {short}")
    say(f"{COMMAND[0]}: {zip_path} is the release of {short}, "
        f"{'signed' if signatures else 'unsigned'}")
