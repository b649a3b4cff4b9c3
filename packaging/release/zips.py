"""The release zip, packed the same wherever and whenever, and read within a bound."""

import hashlib
import io
import re
import stat
import struct
import time
import zipfile
import zlib

from texts import BUILDINFO, ENTRIES, MAX_BYTES, PROGRAMS, SUMS, Failure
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
BROKEN = (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, OSError, ValueError,
          struct.error, NotImplementedError)


def pack(files, epoch):
    """The release zip: SHA256SUMS.txt over the rest, fixed order, modes and times, nothing more."""
    sums = "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\r\n"
                   for name in ENTRIES[:-1])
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


def buildinfo(commit, epoch):
    """BUILDINFO.txt, CR LF: nothing in it varies between two builds with the same toolchain."""
    ran = tools.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Abbrev}${Version}\n",
                     *TOOLCHAIN])
    versions = {}
    for line in ran.out.splitlines() if ran.code == 0 else []:
        package, _, rest = line.partition(" ")
        if rest.startswith("ii "):
            versions.setdefault(package, rest[3:].strip())
    try:
        with open("/etc/os-release", encoding="utf-8", errors="replace") as stream:
            fields = {name: value.strip("\"'") for name, _, value in
                      (line.strip().partition("=") for line in stream)}
        debian = (f"{fields.get('NAME', '?')} {fields.get('VERSION_ID', '?')} "
                  f"({fields.get('VERSION_CODENAME', '?')})")
    except OSError:
        debian = "unknown"
    when = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(epoch))
    lines = ["How this release of the QX17 service utility was built. The same commit, built at "
             "the", "same release time with these package versions, gives the same bytes.", "",
             f"Commit: {commit}", f"Release time: {epoch} ({when}, SOURCE_DATE_EPOCH)",
             f"Debian release: {debian}"]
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

    def check(self, epoch, commit=None):
        """That the release is of this time, and of this commit where one is given."""
        stated = self.fields.get("Commit", "")
        if commit and not re.fullmatch(r"[0-9a-f]{40}", stated):
            raise Failure(f"{self.where}: its BUILDINFO.txt names no commit as 40 hex digits: "
                          f"'{stated}'")
        if commit and stated != commit:
            raise Failure(f"{self.where} was built from commit {stated} (its BUILDINFO.txt); this "
                          f"checkout is {commit[:12]}: verify it in a checkout of that commit")
        stated = self.fields.get("Release time", "").split(" ", 1)[0]
        if not re.fullmatch(r"[0-9]{1,12}", stated):
            raise Failure(f"{self.where}: its BUILDINFO.txt gives no release time as a number "
                          f"of seconds: '{self.fields.get('Release time', '')}'")
        if int(stated) != epoch:
            raise Failure(f"{self.where} has the release time {stated} (its BUILDINFO.txt); this "
                          f"checkout's is {epoch}: set SOURCE_DATE_EPOCH={stated}")

    def differences(self, release):
        """Each package, and the Debian release, that two toolchains do not share, with both."""
        mine = {"Debian release": self.debian, **self.packages}
        theirs = {"Debian release": release.debian, **release.packages}
        return "; ".join(f"{name} {mine.get(name, '(none)')} here, "
                         f"{theirs.get(name, '(none)')} in the release"
                         for name in sorted(set(mine) | set(theirs))
                         if mine.get(name) != theirs.get(name))


def entry_kind(info):
    mode = info.external_attr >> 16
    if info.orig_filename.endswith("/") or info.external_attr & 0x10:
        return "a folder"
    for test, kind in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"),
                       (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
                       (stat.S_ISFIFO, "a named pipe"), (stat.S_ISSOCK, "a socket")):
        if info.create_system == 3 and test(mode):
            return kind
    return "a regular file"


def release_files(data, where):
    """The release's files, by name: exactly its five regular files, each once, whole."""
    if len(data) > MAX_BYTES:
        raise Failure(f"{where}: it is larger than {MAX_BYTES} bytes, far more than a release")
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except BROKEN as error:
        raise Failure(f"{where}: it is no zip file: {error}") from None
    infos = {}
    for info in archive.infolist():
        name, kind = info.orig_filename, entry_kind(info)
        if kind != "a regular file":
            raise Failure(f"{where}: {name} is {kind}, not a regular file")
        if name in infos:
            raise Failure(f"{where}: {name} is in it twice")
        if name not in ENTRIES:
            raise Failure(f"{where}: it holds '{name}', which the release does not")
        infos[name] = info
    for name in ENTRIES:
        if name not in infos:
            raise Failure(f"{where}: it lacks {name}")
    return {name: content(archive, info, f"{where}: {name}") for name, info in infos.items()}


def content(archive, info, name):
    """An entry's bytes, unpacked within the bound, checked against its size and CRC."""
    if info.flag_bits & 0x01 or info.compress_type not in (zipfile.ZIP_STORED,
                                                           zipfile.ZIP_DEFLATED):
        raise Failure(f"{name} is encrypted, or packed in a way the release is not")
    try:
        with archive.open(info) as stream:
            data = stream.read(MAX_BYTES + 1)
    except BROKEN as error:
        raise Failure(f"{name}: its data are broken: {error}") from None
    if len(data) != info.file_size:
        raise Failure(f"{name} holds {len(data)} bytes, not the {info.file_size} it claims")
    return data


def first_difference(given, expected):
    """One phrase for the first place where a zip is not the one pack() gives."""
    archives = [zipfile.ZipFile(io.BytesIO(data)) for data in (given, expected)]
    mine, theirs = [sorted(a.infolist(), key=lambda i: i.header_offset) for a in archives]
    if mine[0].header_offset:
        return f"it has {mine[0].header_offset} bytes before its entries"
    if [i.orig_filename for i in mine] != list(ENTRIES):
        return (f"its entries are {', '.join(i.orig_filename for i in mine)}, in that order; the "
                f"release's are {', '.join(ENTRIES)}")
    for a, b in zip(mine, theirs):
        if archives[0].read(a) != archives[1].read(b):
            given_sums = archives[0].read(a).split(b"\r\n") if b.filename == SUMS else []
            wrong = [line.split()[-1].decode() for line in archives[1].read(b).split(b"\r\n")
                     if line and given_sums and line not in given_sums]
            return (f"SHA256SUMS.txt does not give the SHA-256 of {', '.join(wrong)}" if wrong
                    else f"{b.filename} differs from the release's")
    for a, b in zip(mine, theirs):
        for what, name in (("zip version that made it", "create_version"), ("time", "date_time"),
                           ("zip version it needs", "extract_version"), ("flags", "flag_bits"),
                           ("compression", "compress_size"), ("attributes", "external_attr"),
                           ("extra fields", "extra"), ("entry comment", "comment")):
            if getattr(a, name) != getattr(b, name):
                return f"{b.filename} is packed otherwise than in the release: not the same {what}"
    if archives[0].comment:
        return f"it has a comment of {len(archives[0].comment)} bytes, which the release has not"
    if given.startswith(expected):
        return f"it has {len(given) - len(expected)} bytes after its end record"
    at = next((i for i, (a, b) in enumerate(zip(given, expected)) if a != b), len(expected))
    return f"it differs from the release's zip at byte {at}"
