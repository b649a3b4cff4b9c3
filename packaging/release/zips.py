"""The release zip: packed the same wherever and whenever, and read without trusting it."""

import hashlib
import io
import re
import stat
import struct
import time
import zipfile
import zlib

from texts import BUILDINFO, ENTRIES, MAX_BYTES, PROGRAMS, SUMS, Failure, Refused
import tools

# Every package whose files go into the programs' or the zip's bytes: the cross compilers of the
# posix flavour with their run-times, binutils, the mingw-w64 headers and libraries the programs
# link statically, CMake and make, which drive the build, and the Python and zlib that pack.
TOOLCHAIN = (
    "binutils-mingw-w64-i686", "binutils-mingw-w64-x86-64", "cmake", "cmake-data",
    "g++-mingw-w64-i686-posix", "g++-mingw-w64-x86-64-posix", "gcc-mingw-w64-base",
    "gcc-mingw-w64-i686-posix", "gcc-mingw-w64-i686-posix-runtime", "gcc-mingw-w64-x86-64-posix",
    "gcc-mingw-w64-x86-64-posix-runtime", "libpython3.11-minimal", "make", "mingw-w64-common",
    "mingw-w64-i686-dev", "mingw-w64-x86-64-dev", "python3.11-minimal", "zlib1g",
)


def pack(files, epoch):
    """The release zip of these files: SHA256SUMS.txt over the others, fixed order, modes and
    times, no extra fields."""
    shipped = list(ENTRIES[:-1])
    sums = "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\r\n" for name in shipped)
    contents = {**files, SUMS: sums.encode()}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name in ENTRIES:
            entry = zipfile.ZipInfo(name, date_time=time.gmtime(epoch)[:6])
            entry.create_system = 3  # Unix, so that the modes count
            entry.external_attr = (0o100755 if name in PROGRAMS else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, contents[name], compresslevel=9)
    return out.getvalue()


# BUILDINFO.txt ----------------------------------------------------------------------------------

def debian_release():
    fields = {}
    try:
        with open("/etc/os-release", encoding="utf-8", errors="replace") as stream:
            for line in stream:
                name, _, value = line.strip().partition("=")
                fields[name] = value.strip("\"'")
    except OSError:
        return "unknown"
    return (f"{fields.get('NAME', '?')} {fields.get('VERSION_ID', '?')} "
            f"({fields.get('VERSION_CODENAME', '?')})")


def buildinfo(commit, epoch):
    """BUILDINFO.txt, CR LF: nothing in it varies between two builds with the same toolchain."""
    versions = {}
    listing = tools.output_of(["dpkg-query", "-W", "-f",
                               "${Package} ${db:Status-Abbrev}${Version}\n", *TOOLCHAIN]) or ""
    for line in listing.splitlines():
        package, _, rest = line.partition(" ")
        if rest.startswith("ii ") and package not in versions:
            versions[package] = rest[3:].strip()
    when = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(epoch))
    lines = ["How this release of the QX17 service utility was built. The same commit, built at "
             "the", "same release time with these package versions, gives the same bytes.", "",
             f"Commit: {commit}", f"Release time: {epoch} ({when}, SOURCE_DATE_EPOCH)",
             f"Debian release: {debian_release()}"]
    lines += [f"Package: {p} {versions.get(p, '(not installed)')}" for p in TOOLCHAIN]
    return "".join(line + "\r\n" for line in lines).encode()


class ReleaseInfo:
    """What a release's BUILDINFO.txt says, each field checked before anything uses it."""

    def __init__(self, text, where):
        fields, self.packages = {}, {}
        for line in text.decode("utf-8", "surrogateescape").split("\r\n"):
            name, colon, value = line.partition(": ")
            if name == "Package" and colon:
                package, _, version = value.partition(" ")
                self.packages.setdefault(package, version)
            elif colon:
                fields.setdefault(name, value)
        self.fields, self.where = fields, where
        self.debian = fields.get("Debian release", "unknown")

    def commit(self):
        commit = self.fields.get("Commit", "")
        if not re.fullmatch(r"[0-9a-f]{40}", commit):
            raise Failure(f"{self.where}: its BUILDINFO.txt names no commit as 40 hex digits: "
                          f"'{commit}'")
        return commit

    def epoch(self):
        epoch = self.fields.get("Release time", "").split(" ", 1)[0]
        if not re.fullmatch(r"[0-9]{1,12}", epoch):
            raise Failure(f"{self.where}: its BUILDINFO.txt gives no release time as a number "
                          f"of seconds: '{self.fields.get('Release time', '')}'")
        return int(epoch)

    def toolchain(self):
        return {"Debian release": self.debian, **self.packages}


def toolchain_differences(here, release):
    """Each package, and the Debian release, that two toolchains do not share, with both."""
    mine, theirs = here.toolchain(), release.toolchain()
    return "; ".join(f"{name} {mine.get(name, '(none)')} here, "
                     f"{theirs.get(name, '(none)')} in the release"
                     for name in sorted(set(mine) | set(theirs))
                     if mine.get(name) != theirs.get(name))


# Reading ----------------------------------------------------------------------------------------
# A zip is read with zipfile, bounded, and taken only for the release's five regular files, each
# once. Nothing else of its structure needs checking here: what a command gives a verdict on, or
# signs, must be the very bytes that pack() gives from those files.

def entry_name(info):
    encoding = "utf-8" if info.flag_bits & 0x800 else "cp437"
    return info.orig_filename.encode(encoding, "surrogateescape").decode("utf-8",
                                                                         "surrogateescape")


def entry_kind(info):
    mode = info.external_attr >> 16
    if info.orig_filename.endswith("/") or info.external_attr & 0x10:
        return "a folder"
    if info.create_system == 3 and stat.S_IFMT(mode):
        for test, kind in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"),
                           (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
                           (stat.S_ISFIFO, "a named pipe")):
            if test(mode):
                return kind
        if not stat.S_ISREG(mode):
            return "of another kind"
    return "a regular file"


def entry_content(archive, info, name):
    """The entry's bytes, unpacked within the bound, checked against its size and CRC."""
    if info.flag_bits & 0x01:
        raise Refused(f"{name} is encrypted")
    if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        raise Refused(f"{name} is packed with method {info.compress_type}, which the release "
                      "does not use")
    try:
        with archive.open(info) as stream:
            data = stream.read(MAX_BYTES + 1)
    except (zipfile.BadZipFile, zlib.error, EOFError, OSError, ValueError, struct.error,
            NotImplementedError) as error:
        raise Refused(f"{name}: its data are broken: {error}") from None
    if len(data) != info.file_size:
        raise Refused(f"{name} holds {len(data)} bytes, not the {info.file_size} it claims")
    return data


def release_files(data):
    """The release's files, by name: exactly its regular files, each once, whole."""
    if len(data) > MAX_BYTES:
        raise Refused(f"it is larger than {MAX_BYTES} bytes, far more than a release")
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
        infos = archive.infolist()
    except (zipfile.BadZipFile, zipfile.LargeZipFile, ValueError, OSError, EOFError,
            struct.error, NotImplementedError) as error:
        raise Refused(f"it is no zip file: {error}") from None
    files = {}
    for info in infos:
        name = entry_name(info)
        kind = entry_kind(info)
        if kind != "a regular file":
            raise Refused(f"{name} is {kind}, not a regular file")
        if name in files:
            raise Refused(f"{name} is in it twice")
        if name not in ENTRIES:
            raise Refused(f"it holds '{name}', which the release does not")
        files[name] = None
    for name in ENTRIES:
        if name not in files:
            raise Refused(f"it lacks {name}")
    return {entry_name(i): entry_content(archive, i, entry_name(i)) for i in infos}


def read_release(data, where):
    try:
        return release_files(data)
    except Refused as refusal:
        raise Failure(f"{where}: {refusal}") from None


def packing(info):
    """How an entry is packed, as its central record tells."""
    return [("zip version that made it", (info.create_system, info.create_version)),
            ("zip version it needs", info.extract_version), ("flags", info.flag_bits),
            ("compression method", info.compress_type), ("time", info.date_time),
            ("attributes", (info.internal_attr, info.external_attr)),
            ("extra fields", info.extra), ("entry comment", info.comment),
            ("sizes or CRC in its headers", (info.CRC, info.compress_size, info.file_size))]


def first_difference(given, expected):
    """One phrase for the first place where the given zip is not the expected one (a release
    zip that pack() made)."""
    try:
        archive = zipfile.ZipFile(io.BytesIO(given))
        mine = sorted(archive.infolist(), key=lambda i: i.header_offset)
    except (zipfile.BadZipFile, ValueError, OSError, EOFError, struct.error) as error:
        return f"it is no zip file: {error}"
    theirs = sorted(zipfile.ZipFile(io.BytesIO(expected)).infolist(),
                    key=lambda i: i.header_offset)
    if mine and mine[0].header_offset:
        return f"it has {mine[0].header_offset} bytes before its entries"
    if [entry_name(i) for i in mine] != [i.filename for i in theirs]:
        return (f"its entries are {', '.join(entry_name(i) for i in mine)}, in that order; the "
                f"release's are {', '.join(i.filename for i in theirs)}")
    expected_archive = zipfile.ZipFile(io.BytesIO(expected))
    for a, b in zip(mine, theirs):
        if archive.read(a) != expected_archive.read(b):
            return f"{b.filename} differs from the release's"
    for a, b in zip(mine, theirs):
        what = next((w for (w, x), (_, y) in zip(packing(a), packing(b)) if x != y), None)
        if what:
            return f"{b.filename} is packed otherwise than in the release: not the same {what}"
    if archive.comment:
        return f"it has a comment of {len(archive.comment)} bytes, which the release has not"
    if len(given) > len(expected) and given.startswith(expected):
        return f"it has {len(given) - len(expected)} bytes after its end record"
    at = next((i for i, (a, b) in enumerate(zip(given, expected)) if a != b),
              min(len(given), len(expected)))
    return f"it differs from the release's zip at byte {at}"
