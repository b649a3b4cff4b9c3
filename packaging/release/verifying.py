"""verify_release.sh: is a zip this checkout's release, byte for byte, and by whom is it signed?
What the zip and its signatures show of themselves is checked first; then the release is built
in a scratch folder and compared."""

import os

import building
import signature
import zips
from commands import attached, checkout, osslsigncode, parse, release_of, same_signer
from certificates import Authorities, fingerprint_key, write_scratch
from folders import read_file
from texts import BUILDINFO, COMMAND, PROGRAMS, Failure, say
import pe


def command_verify(argv):
    usage = ("usage: verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--debian-root] [--] "
             "RELEASE.zip")
    options = parse(argv, usage, ["--signer", "--ca", "--build"], ["--debian-root"])
    zip_path = options.words[0]
    required = None
    if options.signer is not None:
        required = fingerprint_key(options.signer)
        if required is None:
            raise Failure(f"--signer wants a SHA-256 fingerprint: 64 hex digits, or 32 pairs "
                          f"with colons, not '{options.signer}'; {usage}")
    trusted = Authorities()
    if options.ca is not None:
        authority = read_file(options.ca, "authority file")[0]
        trusted = Authorities(authority, options.ca)
        if b"-----BEGIN CERTIFICATE-----" not in authority or not trusted:
            raise Failure(f"--ca '{options.ca}' holds no certificate in PEM; {usage}")
    given_zip, given, _ = release_of(zip_path)
    commit, epoch = checkout()
    short = commit[:12]
    info = zips.ReleaseInfo(given[BUILDINFO], zip_path)
    if info.commit() != commit:
        raise Failure(f"{zip_path} was built from commit {info.commit()} (its BUILDINFO.txt); "
                      f"this checkout is {short}: verify it in a checkout of that commit")
    if info.epoch() != epoch:
        raise Failure(f"{zip_path} has the release time {info.epoch()} (its BUILDINFO.txt); "
                      f"this checkout's is {epoch}: set SOURCE_DATE_EPOCH={info.epoch()}")
    say(f"BUILDINFO.txt: built from {short} on {info.debian}")
    signatures = {}
    with building.scratch() as (work, _, _):
        for program in PROGRAMS:
            found = signature.read_signature(given[program], program)
            if found is None:
                if required:
                    raise Failure(f"{program} is not signed")
                continue
            if found.stamp and not trusted:
                # Anyone can make a time stamp; only its authority's chain tells one from another.
                raise Failure(f"{program}: its signature carries a time stamp, which only its "
                              "authority can vouch for: give that authority with --ca")
            signature.checked(found, work, trusted, program)
            if pe.digest(given[program], found.algorithm) != found.program_digest:
                raise Failure(f"{program}: its signature was made for other bytes than its own")
            if required and fingerprint_key(found.fingerprint) != required:
                raise Failure(f"{program} is {found.describe()}, not by the required "
                              "certificate")
            if trusted and not found.leads_to(write_scratch(work, "authority.pem", authority),
                                              work):
                raise Failure(f"{program}: its signer's certificate, or its time stamp's, does "
                              f"not lead to an authority in {options.ca}")
            signatures[program] = found
        if len(signatures) == 1:
            raise Failure("one program is signed and the other is not")
        same_signer(signatures)
    _, built_zip, notes = building.build(commit, epoch, options.debian_root, info)
    for line in notes:
        say(f"  {line}")
    built = zips.read_release(built_zip, "the built release")
    toolchains = zips.toolchain_differences(zips.ReleaseInfo(built[BUILDINFO], "the build"), info)
    say("toolchain: the release's, package for package" if not toolchains else
        f"toolchain: not the release's: {toolchains}")

    def differs(what):
        if toolchains:
            raise Failure(f"{what} differs from the program built from {short} here, and the "
                          f"toolchains differ: {toolchains}; rebuild in the release's toolchain "
                          "with --debian-root")
        raise Failure(f"{what} differs from the program built from {short}")

    with building.scratch() as (work, _, _):
        for program in PROGRAMS:
            found = signatures.get(program)
            if found is None:
                if given[program] != built[program]:
                    differs(program)
                say(f"{program}: unsigned; it is the reproducible build of {short}")
                continue
            stripped = osslsigncode(work, f"take the signature off {program}",
                                    "remove-signature", "-in",
                                    write_scratch(work, "given.exe", given[program]))
            if stripped != built[program]:
                differs(f"{program} without its signature")
            if attached(found, built[program], work) != given[program]:
                raise Failure(f"{program} carries more than its signature and the program built "
                              f"from {short}")
            say(f"{program}: {found.describe()}; without its signature it is the reproducible "
                f"build of {short}")
    if toolchains:
        raise Failure(f"{zip_path}: its BUILDINFO.txt names another toolchain than this one, "
                      f"which builds these very programs: {toolchains}; rebuild with "
                      "--debian-root to check it")
    # Packed again from the build, with the zip's own signatures on.
    built.update({program: given[program] for program in signatures})
    expected = zips.pack(built, epoch)
    if given_zip != expected:
        raise Failure(f"{zip_path} is not the release of {short}: "
                      f"{zips.first_difference(given_zip, expected)}")
    say(f"SHA256SUMS.txt, README.txt, BUILDINFO.txt and the zip itself: as built from {short}")
    say(f"{COMMAND[0]}: {zip_path} is the release of {short}, "
        f"{'signed' if signatures else 'unsigned'}")
