"""The release of the QX17 service utility, from build to verdict, in one program.

The shell commands beside this file are its entries; each runs one command of it:

  build_release.sh [--debian-root [--buildinfo BUILDINFO.txt]] DIR
  pack_release.sh STAGE ZIP
  sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] UNSIGNED.zip
  attach_signatures.sh [--build DIR] [--] SIGNATURES OUT
  verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--build DIR] [--debian-root] [--] ZIP

Every outside tool runs from an argument list, with an environment made here: the caller's PATH
and what the tool needs, nothing else of the caller's. Every message goes through shown(), so
nothing a zip, a signature or a path holds reaches the terminal as a control sequence. A failure,
and a signal, ends a command with one line on standard error and exit code 1.
"""

import signal

# Every signal that would end the program is taken from its first line on: one that comes while
# it starts is kept, and main() ends the command by it as by any other. Faults it causes itself,
# and signals that stop or go by, keep their own meaning.
NOT_ENDING = {signal.SIGKILL, signal.SIGSTOP, signal.SIGCHLD, signal.SIGCONT, signal.SIGTSTP,
              signal.SIGTTIN, signal.SIGTTOU, signal.SIGWINCH, signal.SIGURG, signal.SIGPIPE,
              signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT,
              signal.SIGTRAP, signal.SIGSYS}
ENDING_SIGNALS = [number for number in signal.valid_signals() if number not in NOT_ENDING]
_early = []
for _number in ENDING_SIGNALS:
    signal.signal(_number, lambda number, _frame: _early.append(number))

import argparse
import binascii
import contextlib
import fcntl
import hashlib
import io
import itertools
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.realpath(__file__))
CHECKOUT = os.path.dirname(HERE)

PROGRAMS = ("32-bit/qx17_701.exe", "64-bit/qx17_701.exe")
README = "README.txt"
BUILDINFO = "BUILDINFO.txt"
SUMS = "SHA256SUMS.txt"
# The order of the zip's entries.
ENTRIES = PROGRAMS + (README, BUILDINFO, SUMS)
# Larger than any release can be: a bound on what a forged zip can make this read or inflate.
MAX_BYTES = 64 * 1024 * 1024
PROGRAM_NAME = "QX17 service utility"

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
DEBIAN_VERSION = re.compile(r"[0-9][A-Za-z0-9.+~:-]*")
# A path CMake and make take as it is; anything else is built in a scratch folder of this kind.
PLAIN_PATH = re.compile(r"[A-Za-z0-9_./+-]+")


class Failure(Exception):
    """The one line a command ends with."""


class Stopped(Exception):
    """A signal that ends the command; late when it came while the new files went in."""

    def __init__(self, name, late=False):
        super().__init__(name)
        self.late = late


# Messages ---------------------------------------------------------------------------------------

def shown(text):
    """Text as it may reach a terminal: control and non-printing characters, and bytes that are no
    UTF-8, as escapes, a backslash doubled."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    out = []
    for char in str(text):
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:  # a byte that was no UTF-8
            out.append(f"\\x{code - 0xDC00:02x}")
        elif char == "\\":
            out.append("\\\\")
        elif char.isprintable():
            out.append(char)
        elif code < 0x100:
            out.append(f"\\x{code:02x}")
        else:
            out.append(f"\\u{code:04x}")
    return "".join(out)


def say(line, stream=None):
    print(shown(line), file=stream or sys.stdout, flush=True)


COMMAND = "release.py"


def note(line):
    say(f"{COMMAND}: {line}", sys.stderr)


# Signals ----------------------------------------------------------------------------------------

_held = None  # while not None, signals are kept here instead of ending the command
_stopping = False


def first_line(error):
    """An error's own first line: a library's may run to several."""
    return (str(error).splitlines() or [""])[0]


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _on_signal(number, _frame):
    global _stopping
    if _held is not None:
        _held.append(number)
    elif not _stopping:
        _stopping = True  # one signal ends it; the cleanup that follows is not cut short
        raise Stopped(signal_name(number))


@contextlib.contextmanager
def signals_held():
    """Signals wait until the block is done, then end the command."""
    global _held, _stopping
    _held = []
    try:
        yield
    except BaseException:
        _held = None
        raise
    waiting, _held = _held, None
    if waiting and not _stopping:
        _stopping = True
        raise Stopped(signal_name(waiting[0]), late=True)


# Outside tools ----------------------------------------------------------------------------------

DEBIAN_PACKAGE = {"osslsigncode": "osslsigncode", "openssl": "openssl", "git": "git",
                  "cmake": "cmake", "dpkg-query": "dpkg", "bash": "bash"}


def tool_env(**extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "TZ": "UTC",
           "HOME": os.environ.get("HOME", "/")}
    env.update({name: value for name, value in extra.items() if value is not None})
    return env


def found(argv, env):
    """The command with its program found in the PATH, once."""
    program = shutil.which(argv[0], path=env["PATH"])
    if program is None:
        raise Failure(f"needs {argv[0]}, which is not installed here "
                      f"(Debian: {DEBIAN_PACKAGE.get(argv[0], argv[0])})")
    return [program, *argv[1:]]


class Ran:
    """What a tool did: its exit code and what it said (standard output and error)."""

    def __init__(self, code, said):
        self.code, self.said = code, said

    def reason(self):
        """Its last line that says anything."""
        lines = [line.strip() for line in self.said.splitlines() if line.strip()]
        return lines[-1] if lines else "no reason given"


def run(argv, log=None, env=None, cwd=None, pass_fds=(), feed=None):
    """Runs a tool; what it says goes to the log file too, when there is one and it can take it.
    A signal that ends this command ends the tool too. `feed` is written to a pipe whose reading
    end the tool finds at descriptor `pass_fds[0]`."""
    env = env or tool_env()
    child = subprocess.Popen(found(argv, env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env, cwd=cwd, pass_fds=pass_fds)
    try:
        if feed is not None:
            os.close(pass_fds[0])
            # A tool that ends before it reads says why itself.
            with contextlib.suppress(BrokenPipeError), open(feed[0], "wb", 0) as pipe:
                pipe.write(feed[1])
        said = child.communicate()[0]
    except BaseException:
        child.kill()
        child.wait()
        raise
    if log:
        with contextlib.suppress(OSError), open(log, "ab") as stream:
            stream.write(said)
    return Ran(child.returncode, said.decode("utf-8", "surrogateescape"))


def output_of(argv, env=None, cwd=None):
    """A tool's standard output, or None when it fails."""
    env = env or tool_env()
    done = subprocess.run(found(argv, env), stdin=subprocess.DEVNULL, capture_output=True,
                          check=False, env=env, cwd=cwd)
    return done.stdout.decode("utf-8", "surrogateescape") if done.returncode == 0 else None


def git(*args):
    # Git reads no configuration of the caller's or the machine's: nothing there may change the
    # checked-out bytes.
    return ["git", "-c", f"safe.directory={CHECKOUT}", *args]


GIT_ENV = {"GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": os.devnull}


# The checkout -----------------------------------------------------------------------------------

def checkout_commit():
    commit = output_of(git("-C", CHECKOUT, "rev-parse", "HEAD"), env=tool_env(**GIT_ENV))
    if commit is None or not re.fullmatch(r"[0-9a-f]{40}\n", commit):
        raise Failure(f"'{CHECKOUT}' is no git checkout: run the release commands in one")
    return commit.strip()


def release_epoch():
    """The release's time: SOURCE_DATE_EPOCH, or the time of this checkout's last commit."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch:
        epoch = (output_of(git("-C", CHECKOUT, "log", "-1", "--format=%ct"),
                           env=tool_env(**GIT_ENV)) or "").strip()
        if not epoch:
            raise Failure("no time for the release: set SOURCE_DATE_EPOCH or run in a git "
                          "checkout")
    if not re.fullmatch(r"[0-9]{1,12}", epoch):
        raise Failure(f"SOURCE_DATE_EPOCH is not a number of seconds: {epoch}")
    if not 315532800 <= int(epoch) < 4354819200:
        raise Failure(f"the release's time {epoch} lies before 1980 or after 2107, which a zip "
                      "cannot hold")
    return int(epoch)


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
    """BUILDINFO.txt, CR LF, as the release ships it: nothing in it varies between two builds
    with the same toolchain."""
    versions = {}
    listing = output_of(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Abbrev}${Version}\n",
                         *TOOLCHAIN]) or ""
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


# Zips -------------------------------------------------------------------------------------------

def pack(files, epoch):
    """The release zip of these files, the same bytes wherever and whenever: SHA256SUMS.txt over
    the others, fixed order, modes and times, no extra fields."""
    shipped = list(ENTRIES[:-1])
    sums = "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\r\n" for name in shipped)
    contents = {**files, SUMS: sums.encode()}
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name in shipped + [SUMS]:
            entry = zipfile.ZipInfo(name, date_time=time.gmtime(epoch)[:6])
            entry.create_system = 3  # Unix, so that the modes count
            entry.external_attr = (0o100755 if name in PROGRAMS else 0o100644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, contents[name], compresslevel=9)
    return out.getvalue()


class Refused(Exception):
    pass


class Entry:
    """One entry as its central record and its local header give it."""

    def __init__(self, data, info):
        self.info = info
        encoding = "utf-8" if info.flag_bits & 0x800 else "cp437"
        self.raw_name = info.orig_filename.encode(encoding, "surrogateescape")
        self.name = self.raw_name.decode("utf-8", "surrogateescape")
        at = info.header_offset
        if data[at:at + 4] != b"PK\x03\x04" or at + 30 > len(data):
            raise Refused(f"{self.name}: no local header where its central record puts it")
        (self.local_needed, self.local_flags, self.local_method, self.local_time,
         self.local_date, self.local_crc, self.local_packed, self.local_size, name_length,
         extra_length) = struct.unpack_from("<HHHHHIIIHH", data, at + 4)
        self.local_name = data[at + 30:at + 30 + name_length]
        self.local_extra = data[at + 30 + name_length:at + 30 + name_length + extra_length]
        self.data_start = at + 30 + name_length + extra_length
        self.data_end = self.data_start + info.compress_size
        self.end = self.data_end
        if info.flag_bits & 0x08:  # a data descriptor follows, with or without its signature
            self.end += 16 if data[self.data_end:self.data_end + 4] == b"PK\x07\x08" else 12
        dos_time = info.date_time
        self.time = ((dos_time[0] - 1980) << 25 | dos_time[1] << 21 | dos_time[2] << 16 |
                     dos_time[3] << 11 | dos_time[4] << 5 | dos_time[5] // 2)

    def mismatch(self):
        """Where the local header tells another story than the central record, if anywhere."""
        info = self.info
        pairs = [("name", self.local_name, self.raw_name),
                 ("flags", self.local_flags, info.flag_bits),
                 ("compression method", self.local_method, info.compress_type),
                 ("time", self.local_date << 16 | self.local_time, self.time),
                 ("CRC", self.local_crc, info.CRC),
                 ("sizes", (self.local_packed, self.local_size),
                  (info.compress_size, info.file_size))]
        return next((what for what, local, central in pairs if local != central), None)

    def kind(self):
        mode = self.info.external_attr >> 16
        if self.raw_name.endswith(b"/") or self.info.external_attr & 0x10:
            return "a folder"
        if self.info.create_system == 3 and stat.S_IFMT(mode):
            for test, kind in ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"),
                               (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"),
                               (stat.S_ISFIFO, "a named pipe")):
                if test(mode):
                    return kind
            if not stat.S_ISREG(mode):
                return "of another kind"
        return "a regular file"

    def packing(self):
        """How the entry is packed, field by field, central record and local header alike."""
        info = self.info
        return [("zip version that made it", (info.create_system, info.create_version)),
                ("zip version it needs", (info.extract_version, self.local_needed)),
                ("flags", (info.flag_bits, self.local_flags)),
                ("compression method", (info.compress_type, self.local_method)),
                ("time", (self.time, self.local_time, self.local_date)),
                ("attributes", (info.internal_attr, info.external_attr)),
                ("extra fields", (info.extra, self.local_extra)),
                ("entry comment", info.comment),
                ("sizes or CRC in its headers", (info.CRC, info.compress_size, info.file_size,
                                                 self.local_crc, self.local_packed,
                                                 self.local_size))]


class Zip:
    """A zip read without trusting it: zipfile reads it, and what the release needs is checked
    on top: each entry's local header tells what its central record does, and entries neither
    overlap nor reach into the central directory."""

    def __init__(self, data):
        if len(data) > MAX_BYTES:
            raise Refused(f"it is larger than {MAX_BYTES} bytes, far more than a release")
        self.data = data
        try:
            self.archive = zipfile.ZipFile(io.BytesIO(data))
        except (zipfile.BadZipFile, zipfile.LargeZipFile, ValueError, OSError, EOFError,
                struct.error, NotImplementedError) as error:
            raise Refused(f"it is no zip file: {error}") from None
        self.entries = [Entry(data, info) for info in self.archive.infolist()]
        self.ordered = sorted(self.entries, key=lambda e: e.info.header_offset)
        self.cd_offset = self.archive.start_dir
        self.cd_size = sum(46 + len(e.raw_name) + len(e.info.extra) + len(e.info.comment)
                           for e in self.entries)
        self.end_at = self.cd_offset + self.cd_size
        if data[self.end_at:self.end_at + 4] == b"PK\x06\x06":
            raise Refused("it is a zip64 archive, which the release is not")
        self.cd_gap = data.find(b"PK\x05\x06", self.end_at) - self.end_at
        self.comment = self.archive.comment
        self.trailing = len(data) - (self.end_at + self.cd_gap + 22 + len(self.comment))
        for before, after in zip(self.ordered, self.ordered[1:]):
            if before.end > after.info.header_offset:
                raise Refused(f"{before.name} and {after.name} overlap")
        if self.ordered and self.ordered[-1].end > self.cd_offset:
            raise Refused(f"{self.ordered[-1].name} reaches into the central directory")
        self.first = self.ordered[0].info.header_offset if self.ordered else self.cd_offset

    def content(self, entry):
        """The entry's bytes, unpacked and checked against its size and CRC."""
        if entry.info.flag_bits & 0x01:
            raise Refused(f"{entry.name} is encrypted")
        if entry.info.file_size > MAX_BYTES:
            raise Refused(f"{entry.name} claims {entry.info.file_size} bytes, far more than a "
                          "release")
        if entry.info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            raise Refused(f"{entry.name} is packed with method {entry.info.compress_type}, "
                          "which the release does not use")
        try:
            with self.archive.open(entry.info) as stream:
                data = stream.read(MAX_BYTES + 1)
        except (zipfile.BadZipFile, zlib.error, EOFError, OSError, ValueError, struct.error,
                NotImplementedError) as error:
            raise Refused(f"{entry.name}: its data are broken: {error}") from None
        if len(data) != entry.info.file_size:
            raise Refused(f"{entry.name} holds {len(data)} bytes, not the "
                          f"{entry.info.file_size} it claims")
        return data

    def release_files(self):
        """The release's files, by name: exactly its regular files, each once, whole."""
        seen = set()
        for entry in self.entries:
            kind = entry.kind()
            if kind != "a regular file":
                raise Refused(f"{entry.name} is {kind}, not a regular file")
            if entry.raw_name in seen:
                raise Refused(f"{entry.name} is in it twice")
            seen.add(entry.raw_name)
            if entry.raw_name.decode("ascii", "replace") not in ENTRIES:
                raise Refused(f"it holds '{entry.name}', which the release does not")
            where = entry.mismatch()
            if where:
                raise Refused(f"{entry.name}: its local header and its central record differ "
                              f"in the {where}")
        for name in ENTRIES:
            if name.encode() not in seen:
                raise Refused(f"it lacks {name}")
        return {e.raw_name.decode(): self.content(e) for e in self.entries}


def read_release(data, where):
    try:
        return Zip(data).release_files()
    except Refused as refusal:
        raise Failure(f"{where}: {refusal}") from None


def first_difference(given, expected):
    """One phrase for the first place where the given zip is not the expected one."""
    if given.first != expected.first:
        return f"it has {given.first - expected.first} bytes before its entries"
    names = [e.name for e in given.ordered]
    wanted = [e.name for e in expected.ordered]
    if names != wanted:
        return (f"its entries are {', '.join(names)}, in that order; the release's are "
                f"{', '.join(wanted)}")
    pairs = list(zip(given.ordered, expected.ordered))
    for mine, theirs in pairs:
        if given.content(mine) != expected.content(theirs):
            return f"{mine.name} differs from the release's"
    for mine, theirs in pairs:
        for (what, value), (_, wanted_value) in zip(mine.packing(), theirs.packing()):
            if value != wanted_value:
                return f"{mine.name} is packed otherwise than in the release: not the same {what}"
        if (given.data[mine.data_start:mine.data_end] !=
                expected.data[theirs.data_start:theirs.data_end]):
            return (f"{mine.name} is packed otherwise than in the release: not the same "
                    "compressed bytes")
        if mine.info.header_offset - given.first != theirs.info.header_offset - expected.first:
            return f"{mine.name} does not follow the entry before it directly"
    checks = [
        (given.cd_offset - given.ordered[-1].end, expected.cd_offset - expected.ordered[-1].end,
         "it has bytes after its entries, before its central directory"),
        (given.data[given.cd_offset:given.end_at], expected.data[expected.cd_offset:
                                                                 expected.end_at],
         "its central directory differs from the release's"),
        (given.cd_gap, expected.cd_gap,
         "it has bytes between its central directory and its end record"),
        (given.comment, expected.comment,
         f"it has a comment of {len(given.comment)} bytes, which the release has not"),
        (given.trailing, expected.trailing, f"it has {given.trailing} bytes after its end record"),
    ]
    for mine, theirs, phrase in checks:
        if mine != theirs:
            return phrase
    at = next((i for i, (a, b) in enumerate(zip(given.data, expected.data)) if a != b),
              min(len(given.data), len(expected.data)))
    return f"it differs from the release's zip at byte {at}"


def compare_zips(given, expected):
    """None when the two zips are the same bytes, else the first difference."""
    if given == expected:
        return None
    try:
        return first_difference(Zip(given), Zip(expected))
    except Refused as refusal:
        return str(refusal)


# Files ------------------------------------------------------------------------------------------

def read_file(path, what):
    """A file the user named, read once, its name taken literally."""
    try:
        with open(path, "rb") as stream:
            data = stream.read(MAX_BYTES + 1)
    except FileNotFoundError:
        raise Failure(f"no {what} '{path}'") from None
    except IsADirectoryError:
        raise Failure(f"{what} '{path}' is a folder") from None
    except OSError as error:
        raise Failure(f"cannot read {what} '{path}': {error.strerror}") from None
    if len(data) > MAX_BYTES:
        raise Failure(f"{what} '{path}' is larger than {MAX_BYTES} bytes, far more than a "
                      "release")
    return data


def write_new(path, data, mode=0o644, sync=False):
    """A new file, whole, and on disk if asked."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, mode)
    with open(descriptor, "wb") as stream:
        stream.write(data)
        if sync:
            stream.flush()
            os.fsync(stream.fileno())


def plain_scratch(prefix):
    """A scratch folder whose path CMake and make take, removed by the caller."""
    for base in (os.environ.get("TMPDIR", ""), "/tmp", "/var/tmp"):
        if base and PLAIN_PATH.fullmatch(os.path.realpath(base)) and os.path.isdir(base):
            return tempfile.mkdtemp(prefix=prefix, dir=os.path.realpath(base))
    raise Failure("no scratch folder: /tmp and /var/tmp are missing")


@contextlib.contextmanager
def scratch(prefix="qx17_release."):
    folder = plain_scratch(prefix)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# The build --------------------------------------------------------------------------------------

MARK = ".qx17_release_build"


@contextlib.contextmanager
def build_folder(path):
    """--build DIR: a folder this program made, owned by the user and writable by no one else,
    in folders no one else may change, locked while in use. A missing one is made; any other is
    refused."""
    path = os.path.abspath(path)
    above = os.path.dirname(os.path.realpath(path))
    while True:
        info = os.stat(above) if os.path.exists(above) else None
        # Whoever may rename what lies in a folder could put another folder in DIR's place.
        if info and (info.st_uid not in (0, os.geteuid()) or
                     (info.st_mode & 0o022 and not info.st_mode & stat.S_ISVTX)):
            raise Failure(f"--build '{path}' lies in '{above}', which others may change: give "
                          "a folder in one of yours")
        if above == os.path.dirname(above):
            break
        above = os.path.dirname(above)
    if not os.path.lexists(path):
        make_build_folder(path)
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        raise Failure(f"--build '{path}' is a symbolic link: give the folder itself")
    if not stat.S_ISDIR(info.st_mode):
        raise Failure(f"--build '{path}' is no folder")
    if info.st_uid != os.geteuid() or info.st_mode & 0o022:
        raise Failure(f"--build '{path}' is not yours alone (others own it or may write in it): "
                      "give a new folder")
    try:
        descriptor = os.open(os.path.join(path, MARK), os.O_RDONLY | os.O_NOFOLLOW)
    except OSError:
        descriptor = None
    if descriptor is None or not stat.S_ISREG(os.fstat(descriptor).st_mode) or \
            os.fstat(descriptor).st_uid != os.geteuid():
        raise Failure(f"--build '{path}' is a folder this program did not make: give a new one, "
                      "which it makes, or one it made before")
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if sys.stderr.isatty():  # a script sees one line, and only for a failure
                note(f"waiting for the other release command that uses '{path}'")
            fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield path
    finally:
        os.close(descriptor)


def make_build_folder(path):
    """Makes --build DIR with its mark in it from the start, so that a run that finds the folder
    finds the mark too. Another run may make it first."""
    parent = os.path.dirname(os.path.abspath(path))
    try:
        os.makedirs(parent, exist_ok=True)
        fresh = tempfile.mkdtemp(prefix=".qx17_release_build.", dir=parent)
    except OSError as error:
        raise Failure(f"cannot make --build '{path}': {error.strerror}") from None
    try:
        write_new(os.path.join(fresh, MARK), b"A build folder of packaging/release.py; it is "
                  b"locked while a release command uses it.\n", 0o600)
        # A rename replaces no folder that holds anything: a run that made DIR first keeps it.
        os.rename(fresh, path)
    except OSError as error:
        shutil.rmtree(fresh, ignore_errors=True)
        if not os.path.lexists(path):
            raise Failure(f"cannot make --build '{path}': {error.strerror}") from None


def project_version(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as stream:
            for line in stream:
                if line.startswith("CMAKE_PROJECT_VERSION:STATIC="):
                    version = line.split("=", 1)[1].strip()
                    if re.fullmatch(r"[0-9]+(\.[0-9]+)*", version):
                        return version
    except OSError:
        pass
    raise Failure(f"no project version in {build}/CMakeCache.txt")


def compile_release(folder, commit, epoch, log):
    """Builds the release from the clone in folder/src and packs it into folder; returns the zip's
    path. The clone is at the release's commit; an earlier build there is reused as far as CMake
    finds it still holds."""
    source = os.path.join(folder, "src")
    env = tool_env(SOURCE_DATE_EPOCH=str(epoch))
    jobs = str(os.cpu_count() or 1)
    steps = [["cmake", "--preset", "windows32", "-DQX17_BUILD_TESTS=OFF"],
             ["cmake", "--build", "--preset", "windows32", "--target", "qx17_701", "-j", jobs],
             ["cmake", "--preset", "release"],
             ["cmake", "--build", "--preset", "release", "--target", "qx17_701", "-j", jobs]]
    for step in steps:
        ran = run(step, log=log, env=env, cwd=source)
        if ran.code != 0:
            raise Failure(f"the release of {commit[:12]} did not build: {ran.reason()}"
                          f"{logged(log)}")
    files = {}
    for name, built in ((PROGRAMS[0], "build/windows32/qx17_701.exe"),
                        (PROGRAMS[1], "build/release/qx17_701.exe"),
                        (README, "build/release/README.txt")):
        files[name] = read_file(os.path.join(source, built), "built file")
    files[BUILDINFO] = buildinfo(commit, epoch)
    version = project_version(os.path.join(source, "build/release"))
    zip_path = os.path.join(folder, f"qx17_701-{version}-windows.zip")
    replace_file(zip_path, pack(files, epoch))
    return zip_path


def replace_file(path, data):
    """path holds data, whole, or what it held."""
    folder, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=folder or ".")
    try:
        with open(descriptor, "wb") as stream:
            stream.write(data)
            stream.flush()
            os.fsync(stream.fileno())
        os.chmod(temporary, 0o644)
        os.rename(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def clone_at(source, commit, log):
    """folder/src holds this checkout's commit and nothing else but its earlier build."""
    env = tool_env(**GIT_ENV)
    if os.path.isdir(os.path.join(source, ".git")):
        steps = [git("-C", source, "fetch", "-q", "--no-tags", CHECKOUT, commit),
                 git("-C", source, "checkout", "-q", "-f", "--detach", commit),
                 git("-C", source, "clean", "-q", "-ffdx", "-e", "/build/")]
    else:
        steps = [git("clone", "-q", "--no-checkout", "--", CHECKOUT, source),
                 git("-C", source, "checkout", "-q", "--detach", commit)]
    for step in steps:
        ran = run(step, log=log, env=env)
        if ran.code != 0:
            raise Failure(f"cannot take commit {commit[:12]} from '{CHECKOUT}': {ran.reason()}"
                          f"{logged(log)}")


def logged(log):
    return f" (log: {log})" if log else ""


def build(folder, commit, epoch, log, debian_root=False, release_info=None):
    """The release of the checkout's commit built in a folder of this program's (the caller holds
    its lock), its output in the log: returns the path of the zip there, and the notes of a
    Debian root's build."""
    if debian_root:
        return build_in_debian_root(folder, commit, epoch, release_info, log)
    if PLAIN_PATH.fullmatch(os.path.realpath(folder)):
        clone_at(os.path.join(folder, "src"), commit, log)
        return compile_release(folder, commit, epoch, log), []
    # CMake cannot take this path: the build goes where it can, the result where it was asked.
    with scratch() as elsewhere:
        clone_at(os.path.join(elsewhere, "src"), commit, log)
        built = compile_release(elsewhere, commit, epoch, log)
        zip_path = os.path.join(folder, os.path.basename(built))
        shutil.copyfile(built, zip_path)
    return zip_path, []


def build_in_debian_root(folder, commit, epoch, release_info, log):
    """The release built in a fresh Debian 12 root with the toolchain the release's BUILDINFO.txt
    names where the mirror has it; returns the zip's path and the notes on what it could not
    get."""
    if os.geteuid() != 0:
        raise Failure("--debian-root needs root")
    wanted = []
    notes = []
    for package in TOOLCHAIN:
        version = release_info.packages.get(package, "") if release_info else ""
        if version and not DEBIAN_VERSION.fullmatch(version):
            notes.append(f"BUILDINFO.txt gives {package} no Debian version ('{version}'); "
                         "built with the mirror's")
            version = ""
        wanted.append(f"{package}={version}" if version else package)
    env = tool_env(QX17_DEBIAN_MIRROR=os.environ.get("QX17_DEBIAN_MIRROR"),
                   QX17_DEBIAN_SECURITY_MIRROR=os.environ.get("QX17_DEBIAN_SECURITY_MIRROR"),
                   **GIT_ENV)
    with scratch() as work:
        said = os.path.join(work, "notes")
        ran = run(["bash", os.path.join(HERE, "build_in_debian_root.sh"), CHECKOUT, commit,
                   str(epoch), work, said, *wanted], log=log, env=env)
        with contextlib.suppress(OSError), open(said, encoding="utf-8",
                                                errors="surrogateescape") as stream:
            notes += [line.rstrip("\n") for line in stream]
        zips = [name for name in os.listdir(work) if name.endswith(".zip")]
        if ran.code != 0 or len(zips) != 1:
            raise Failure(f"the release of {commit[:12]} did not build in a Debian root: "
                          f"{ran.reason()}{logged(log)}")
        zip_path = os.path.join(folder, zips[0])
        shutil.copyfile(os.path.join(work, zips[0]), zip_path)
    return zip_path, notes


@contextlib.contextmanager
def built_release(build_dir, commit, epoch, debian_root=False, release_info=None):
    """The release of this checkout's commit built in --build DIR (kept, and locked while in use;
    its log DIR/build.log) or in a scratch folder (its log kept only when the build fails):
    yields the zip's path and the notes of a Debian root's build."""
    if build_dir:
        with build_folder(build_dir) as folder:
            log = os.path.join(folder, "build.log")
            with open(log, "wb"):
                pass
            yield build(folder, commit, epoch, log, debian_root, release_info)
        return
    try:
        descriptor, log = tempfile.mkstemp(prefix="qx17_release_build.", suffix=".log")
        os.close(descriptor)
    except OSError:
        log = None  # the tools' output then stays in memory, and the line gives their reason
    with scratch() as folder:
        built = build(folder, commit, epoch, log, debian_root, release_info)
        if log:
            os.unlink(log)  # kept only when the build failed
        yield built


# Signatures -------------------------------------------------------------------------------------

INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"  # an RFC 3161 time-stamp token
DIGESTS = ("sha256", "sha384", "sha512")


def asn1():
    """python3-asn1crypto, with the one Authenticode structure it does not know."""
    try:
        # tsp teaches cms the time-stamp information a time stamp holds.
        from asn1crypto import algos, cms, core, pem, tsp, x509  # pylint: disable=C0415,W0611
    except ImportError:
        raise Failure("needs python3-asn1crypto, which is not installed here "
                      "(Debian: python3-asn1crypto)") from None
    if INDIRECT_DATA not in cms.ContentInfo._oid_specs:  # pylint: disable=protected-access

        class SpcAttributeTypeAndOptionalValue(core.Sequence):
            _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]

        class SpcIndirectDataContent(core.Sequence):
            _fields = [("data", SpcAttributeTypeAndOptionalValue),
                       ("message_digest", algos.DigestInfo)]

        cms.ContentInfo._oid_specs[INDIRECT_DATA] = SpcIndirectDataContent  # pylint: disable=W0212
    return cms, pem, x509


def pe_layout(program):
    """Where a Windows program keeps its checksum, the directory entry of its certificate table
    and that table (offset, size)."""
    try:
        (header,) = struct.unpack_from("<I", program, 0x3C)
        if program[:2] != b"MZ" or program[header:header + 4] != b"PE\0\0":
            raise Refused("it is no Windows program")
        optional = header + 24
        (magic,) = struct.unpack_from("<H", program, optional)
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        (count,) = struct.unpack_from("<I", program, directories - 4)
        entry = directories + 4 * 8
        table, size = struct.unpack_from("<II", program, entry)
    except (struct.error, KeyError):
        raise Refused("it is no Windows program") from None
    if count < 5:
        raise Refused("it is no Windows program")
    return optional + 64, entry, table, size


def signature_of(program):
    """The DER of the one Authenticode signature a program carries, or None when it has none (or
    is no Windows program at all, which only a comparison with the build can tell more of)."""
    try:
        _, _, table, size = pe_layout(program)
    except Refused:
        return None
    if table == 0 and size == 0:
        return None
    if table + size != len(program) or table % 8 or size < 8:
        raise Refused("its certificate table is not where a signature belongs")
    length, revision, kind = struct.unpack_from("<IHH", program, table)
    if revision != 0x200 or kind != 2 or not 8 < length <= size or size - length >= 8:
        raise Refused("its certificate table holds no single Authenticode signature")
    from asn1crypto import parser  # pylint: disable=import-outside-toplevel
    try:
        parts = parser.parse(program[table + 8:table + length])
    except ValueError:
        raise Refused("its signature cannot be read") from None
    der = program[table + 8:table + 8 + sum(len(part) for part in parts[3:])]
    if any(program[table + 8 + len(der):]):
        raise Refused("its certificate table holds more than its signature")
    return der


def pe_digest(program, algorithm):
    """The Authenticode digest of a program: every byte but its checksum, the directory entry of
    its certificate table, and the table."""
    checksum, entry, table, size = pe_layout(program)
    end = table if size else len(program)
    digest = hashlib.new(algorithm)
    for start, stop in ((0, checksum), (checksum + 4, entry), (entry + 8, end)):
        digest.update(program[start:stop])
    return digest.digest()


def subject(certificate):
    """A certificate's subject as Windows and openssl show it: CN=...,O=...,C=..."""
    short = {"common_name": "CN", "organization_name": "O", "organizational_unit_name": "OU",
             "country_name": "C", "locality_name": "L", "state_or_province_name": "ST",
             "email_address": "emailAddress", "domain_component": "DC"}
    parts = []
    for rdn in reversed(list(certificate.subject.chosen)):
        for attribute in rdn:
            value = str(attribute["value"].native)
            value = re.sub(r'([,+"\\<>;=])', r"\\\1", value)
            parts.append(f"{short.get(attribute['type'].native, attribute['type'].dotted)}="
                         f"{value}")
    return ",".join(parts)


def fingerprint(certificate):
    digest = hashlib.sha256(certificate.dump()).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, 64, 2))


def fingerprint_key(text):
    """A SHA-256 fingerprint as 64 lower-case hex digits, from 64 hex digits or 32 pairs with
    colons, either case; None for anything else."""
    if re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}", text):
        text = text.replace(":", "")
    return text.lower() if re.fullmatch(r"[0-9A-Fa-f]{64}", text) else None


def pem_certificate(certificate):
    _, pem, _ = asn1()
    return pem.armor("CERTIFICATE", certificate.dump())


def signer_and_chain(signed_data, what):
    """The one signer of a SignedData, its certificate, and its chain: every certificate the
    signature carries must be the signer's or an issuer above it, each once."""
    infos = signed_data["signer_infos"]
    if len(infos) != 1:
        raise Refused(f"{what} has {len(infos)} signers; a release is signed by exactly one")
    info = infos[0]
    if signed_data["crls"].native is not None:
        raise Refused(f"{what} carries revocation lists, which a release's signature does not")
    algorithms = [a["algorithm"].native for a in signed_data["digest_algorithms"]]
    if algorithms != [info["digest_algorithm"]["algorithm"].native]:
        raise Refused(f"{what} names other digest algorithms than its signer's")
    certificates = []
    for choice in signed_data["certificates"] or []:
        if choice.name != "certificate":
            raise Refused(f"{what} carries a certificate of another kind than X.509")
        certificates.append(choice.chosen)
    sid = info["sid"]
    if sid.name == "issuer_and_serial_number":
        named = [c for c in certificates if c.issuer == sid.chosen["issuer"] and
                 c.serial_number == sid.chosen["serial_number"].native]
    else:
        named = [c for c in certificates if c.key_identifier == sid.chosen.native]
    if len(named) != 1:
        raise Refused(f"{what} holds no certificate that names its signer" if not named else
                      f"{len(named)} of {what}'s certificates name its signer")
    chain = named
    while not chain[-1].self_issued:
        above = [c for c in certificates if c.subject == chain[-1].issuer and c not in chain]
        if not above:
            break
        chain.append(above[0])
    for certificate in certificates:
        if certificate not in chain:
            raise Refused(f"{what} carries a certificate outside its signer's chain: "
                          f"{subject(certificate)}")
    if len(certificates) != len(chain):
        raise Refused(f"{what} carries a certificate twice")
    return info, chain


class Signature:
    """One Authenticode signature, read once from its DER: its signer, its chain, and what it
    signs. Whether it verifies is verify()'s to say."""

    def __init__(self, der):
        cms, _, _ = asn1()
        self.der = der
        try:
            self._read(cms)
        except (ValueError, TypeError, KeyError, AttributeError) as error:
            raise Refused(f"its signature cannot be read: {first_line(error)}") from None

    def _read(self, cms):
        from asn1crypto import core  # pylint: disable=import-outside-toplevel
        outer = cms.ContentInfo.load(self.der, strict=True)
        if outer["content_type"].native != "signed_data":
            raise Refused("it is no PKCS#7 signed data")
        signed = outer["content"]
        content = signed["encap_content_info"]
        if content["content_type"].dotted != INDIRECT_DATA:
            raise Refused("it signs no Authenticode content")
        self.info, self.chain = signer_and_chain(signed, "its signature")
        self.certificate = self.chain[0]
        usage = self.certificate.extended_key_usage_value
        if usage is not None and "code_signing" not in usage.native:
            raise Refused("its signer's certificate is not one for signing code")
        indirect = content["content"]
        self.content = indirect.contents  # what the signed attributes' digest covers
        self.algorithm = indirect["message_digest"]["digest_algorithm"]["algorithm"].native
        if self.algorithm not in DIGESTS:
            raise Refused(f"it digests the program with {self.algorithm}, which a release does "
                          "not use")
        self.program_digest = indirect["message_digest"]["digest"].native
        self.stamps, self.stamped_at = [], None
        unsigned = self.info["unsigned_attrs"]
        if not isinstance(unsigned, core.Void) and not unsigned.contents:
            raise Refused("it carries an empty set of unsigned attributes")
        for attribute in unsigned or []:
            kind = attribute["type"].dotted
            if kind == NESTED_SIGNATURE:
                raise Refused("it carries a nested signature; a release is signed by exactly one "
                              "signer")
            if kind != TIME_STAMP:
                raise Refused(f"it carries an unsigned attribute {kind} that is no RFC 3161 time "
                              "stamp")
            try:
                values = [value.dump() for value in attribute["values"]]
            except ValueError as error:
                raise Refused(f"its time stamp cannot be read as one: {first_line(error)}") \
                    from None
            if self.stamps or len(values) != 1:
                raise Refused("it carries more than one time stamp")
            self.stamps.append(self._stamp(cms, values[0]))
        self.subject = subject(self.certificate)
        self.fingerprint = fingerprint(self.certificate)

    def _stamp(self, cms, token):
        """A time stamp that parses as one and covers this signature."""
        stamp = cms.ContentInfo.load(token, strict=True)
        if stamp["content_type"].native != "signed_data":
            raise Refused("its time stamp is no signed data")
        signed = stamp["content"]
        if signed["encap_content_info"]["content_type"].native != "tst_info":
            raise Refused("its time stamp holds no time-stamp information")
        _, chain = signer_and_chain(signed, "its time stamp")
        if "time_stamping" not in (chain[0].extended_key_usage_value.native
                                   if chain[0].extended_key_usage_value else []):
            raise Refused("its time stamp's signer is no time-stamp authority")
        if signed["signer_infos"][0]["unsigned_attrs"].native:
            raise Refused("its time stamp carries unsigned attributes")
        imprint = signed["encap_content_info"]["content"].parsed["message_imprint"]
        algorithm = imprint["hash_algorithm"]["algorithm"].native
        if algorithm not in DIGESTS + ("sha1",):
            raise Refused(f"its time stamp digests with {algorithm}")
        covered = hashlib.new(algorithm, self.info["signature"].native).digest()
        if imprint["hashed_message"].native != covered:
            raise Refused("its time stamp was made for another signature")
        self.stamped_at = signed["encap_content_info"]["content"].parsed["gen_time"].native
        return token, chain[0], chain

    def verify(self, work):
        """Whether the signature verifies with its signer's key, each certificate of its chain
        with the key of the one above it, and its time stamp likewise; openssl is given the very
        bytes read here and those certificates alone."""
        checks = [("smime", self.der, self.content, self.certificate,
                   "the signature does not verify with its signer's key")]
        checks += [("cms", token, None, certificate,
                    "its time stamp does not verify with its signer's key")
                   for token, certificate, _ in self.stamps]
        for command, der, content, certificate, refusal in checks:
            argv = ["openssl", command, "-verify", "-noverify", "-nointern", "-certfile",
                    write_scratch(work, "signer.pem", pem_certificate(certificate)), "-binary",
                    "-inform", "DER", "-in", write_scratch(work, "signed.der", der)]
            if content is not None:
                argv += ["-content", write_scratch(work, "content", content)]
            openssl(argv + ["-out", os.devnull], 4, refusal)
        for chain in [self.chain] + [chain for _, _, chain in self.stamps]:
            for below, above in zip(chain, chain[1:]):
                openssl(["openssl", "verify", "-no-CApath", "-no-CAstore", "-no_check_time",
                         "-partial_chain", "-CAfile",
                         write_scratch(work, "above.pem", pem_certificate(above)),
                         write_scratch(work, "below.pem", pem_certificate(below))], 2,
                        f"its certificate for {subject(below)} is not signed by the one for "
                        f"{subject(above)}")

    def leads_to(self, authority, work):
        """Whether the signer's chain, and its time stamp's, lead to an authority in that PEM
        file: as Windows judges a signature, now, or when a time stamp says it was made."""
        when = ["-attime", str(int(self.stamped_at.timestamp()))] if self.stamps else []
        chains = [(self.chain, [])] + [(chain, ["-purpose", "timestampsign"])
                                       for _, _, chain in self.stamps]
        for chain, purpose in chains:
            argv = ["openssl", "verify", "-no-CApath", "-no-CAstore", "-CAfile", authority,
                    *when, *purpose]
            if len(chain) > 1:
                argv += ["-untrusted", write_scratch(work, "chain.pem", b"".join(
                    pem_certificate(c) for c in chain[1:]))]
            try:
                openssl(argv + [write_scratch(work, "leaf.pem", pem_certificate(chain[0]))], 2,
                        "")
            except Refused:
                return False
        return True

    def describe(self):
        # The fingerprint first, before any text the certificate's maker chose.
        return f"signed by the certificate SHA-256 {self.fingerprint}, issued to {self.subject}"


def read_signature(program, what):
    """The signature a program carries, checked: None when it has none."""
    try:
        der = signature_of(program)
        return None if der is None else Signature(der)
    except Refused as refusal:
        raise Failure(f"{what}: {refusal}") from None


def checked_signature(signature, work, what):
    try:
        signature.verify(work)
    except Refused as refusal:
        raise Failure(f"{what}: {refusal}") from None


def openssl(argv, refused_code, refusal):
    """An openssl check: passes, refuses with `refusal` when openssl says no (its exit code
    `refused_code`), or names openssl's own failure."""
    ran = run(argv)
    if ran.code == refused_code:
        raise Refused(refusal)
    if ran.code != 0:
        raise Failure(f"openssl {argv[1]} failed: {ran.reason()}")


def osslsigncode(work, what, *argv):
    """The program an osslsigncode command writes; a command that writes none fails, naming
    what it could not do and why."""
    out = os.path.join(work, "osslsigncode.out")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(out)
    ran = run(["osslsigncode", *argv, "-out", out])
    try:
        with open(out, "rb") as stream:
            return stream.read()
    except FileNotFoundError:
        raise Failure(f"osslsigncode could not {what}: {signing_reason(ran.said)}") from None


def attached(signature, program, work):
    """The program with this signature put on by osslsigncode, which must attach exactly the
    bytes that were checked; None when it cannot."""
    for name, data in (("signature.der", signature.der), ("program.exe", program)):
        write_scratch(work, name, data)
    # osslsigncode also judges the signer's chain, and fails where its authority is unknown
    # here, after writing the program: that verdict is this program's own to give.
    signed = osslsigncode(work, "put a signature on a program", "attach-signature", "-sigin",
                          os.path.join(work, "signature.der"), "-in",
                          os.path.join(work, "program.exe"))
    try:
        return signed if signature_of(signed) == signature.der else None
    except Refused:
        return None


def same_signer(signatures):
    """Both programs carry one signer's signature."""
    signers = {s.fingerprint for s in signatures.values()}
    if len(signers) > 1:
        raise Failure("the two programs carry different signers: " + "; ".join(
            f"{name} is {s.describe()}" for name, s in signatures.items()))


# Output folders ---------------------------------------------------------------------------------

def make_folders(path, made):
    """Makes a folder and the missing ones above it, adding each it made to `made`."""
    missing = []
    while not os.path.lexists(path):
        missing.insert(0, path)
        path = os.path.dirname(path)
    for folder in missing:
        os.mkdir(folder)
        made.append(folder)


def sync_folder(path):
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


class OutFolder:
    """A folder of the user's that receives a set of files at once: the whole new set, or nothing
    changed. The files are made whole, and synced, in a hidden folder inside it, then renamed
    into place with signals held; if one rename fails, every name goes back. Only the files of
    the set change; what the folder holds besides stays, and folders made for it go again."""

    def __init__(self, path):
        self.path, self.made, self.staging = os.path.abspath(path), [], None

    def __enter__(self):
        try:
            make_folders(self.path, self.made)
            self.staging = tempfile.mkdtemp(prefix=f".{COMMAND}.", dir=self.path)
        except OSError as error:
            self.__exit__()
            raise Failure(f"cannot write into '{self.path}': {error.strerror}") from None
        return self

    def __exit__(self, *_):
        if self.staging:
            shutil.rmtree(self.staging, ignore_errors=True)
        for folder in reversed(self.made):
            with contextlib.suppress(OSError):
                os.rmdir(folder)

    def write(self, files):
        """Puts the set in place: files maps each name (a/b for one in a folder) to its bytes."""
        try:
            for number, data in enumerate(files.values()):
                write_new(os.path.join(self.staging, str(number)), data, sync=True)
            sync_folder(self.staging)
        except OSError as error:
            raise Failure(f"cannot write into '{self.path}': {error.strerror}") from None
        with signals_held():
            self._swap(list(files))
        self.made = []

    def _swap(self, names):
        moved = []  # (target, where the file it held went, if it held one)
        made = []
        try:
            for number, name in enumerate(names):
                target = os.path.join(self.path, name)
                for folder in itertools.accumulate(name.split("/")[:-1], os.path.join):
                    if os.path.islink(os.path.join(self.path, folder)):
                        # Through a link the files would land in a folder of someone else's.
                        raise NotADirectoryError(20, f"'{folder}' is a symbolic link")
                make_folders(os.path.dirname(target), made)
                aside = None
                if os.path.lexists(target):
                    if os.path.isdir(target) and not os.path.islink(target):
                        raise IsADirectoryError(21, "a folder stands where the file goes")
                    aside = os.path.join(self.staging, f"old{number}")
                    os.rename(target, aside)
                moved.append((target, aside))
                os.rename(os.path.join(self.staging, str(number)), target)
            for folder in {os.path.dirname(target) for target, _ in moved}:
                sync_folder(folder)
        except OSError as error:
            for target, aside in reversed(moved):
                with contextlib.suppress(OSError):
                    os.unlink(target)  # the new file, if it got there
                if aside:
                    with contextlib.suppress(OSError):
                        os.rename(aside, target)
            for folder in reversed(made):
                with contextlib.suppress(OSError):
                    os.rmdir(folder)
            raise Failure(f"cannot put the new files into '{self.path}' ({error.strerror}); "
                          "what it held is as it was") from None


# Commands ---------------------------------------------------------------------------------------

def parser_for(usage, values=(), flags=()):
    """Options as the entries take them: each value option once given a value that is not empty,
    `--` ending the options; anything else is refused with the usage line."""

    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise Failure(f"{message}; {usage}")

    parser = Parser(prog=COMMAND, usage=usage, add_help=False, allow_abbrev=False)
    parser.add_argument("--help", action="store_true")
    for option in values:
        parser.add_argument(option)
    for option in flags:
        parser.add_argument(option, action="store_true")
    parser.add_argument("words", nargs="*")

    def parse(argv):
        options = parser.parse_args(argv)
        if options.help:
            say(usage)
            sys.exit(0)
        for option in values:
            if getattr(options, option[2:].replace("-", "_")) == "":
                raise Failure(f"{option} needs a value; {usage}")
        return options

    return parse


def release_files_of(path, what="release zip"):
    data = read_file(path, what)
    return data, read_release(data, path)


def command_build(argv):
    usage = "usage: build_release.sh [--debian-root [--buildinfo BUILDINFO.txt]] DIR"
    options = parser_for(usage, ["--buildinfo"], ["--debian-root"])(argv)
    if len(options.words) != 1 or not options.words[0]:
        raise Failure(usage)
    info = None
    if options.buildinfo:
        if not options.debian_root:
            raise Failure(f"--buildinfo goes with --debian-root; {usage}")
        info = ReleaseInfo(read_file(options.buildinfo, "BUILDINFO.txt"), options.buildinfo)
    with built_release(options.words[0], checkout_commit(), release_epoch(), options.debian_root,
                       info) as (zip_path, notes):
        for line in notes:
            note(line)
        # The path itself, for the caller to use, not a message.
        sys.stdout.buffer.write(os.fsencode(zip_path) + b"\n")


def command_pack(argv):
    usage = "usage: pack_release.sh STAGE ZIP"
    options = parser_for(usage)(argv)
    if len(options.words) != 2 or not all(options.words):
        raise Failure(usage)
    stage, zip_path = options.words
    files = {}
    for name in ENTRIES[:-1]:
        path = os.path.join(stage, name)
        if not os.path.isfile(path):
            raise Failure(f"no {name} in '{stage}'")
        files[name] = read_file(path, name)
    try:
        replace_file(zip_path, pack(files, release_epoch()))
    except OSError as error:
        raise Failure(f"cannot write '{zip_path}': {error.strerror}") from None


def one_signature(data, path):
    """A detached signature file read once: exactly one PKCS#7 object, as PEM (nothing but its
    base64 lines between its two marker lines) or as DER, and nothing else."""
    cms, _, _ = asn1()
    lines = data.strip().replace(b"\r\n", b"\n").split(b"\n")
    if lines[0].startswith(b"-----"):
        body = b"".join(lines[1:-1])
        try:
            if (lines[0] != b"-----BEGIN PKCS7-----" or lines[-1] != b"-----END PKCS7-----" or
                    not re.fullmatch(rb"[A-Za-z0-9+/=]+", body)):
                raise ValueError("not PEM")
            data = binascii.a2b_base64(body, strict_mode=True)
        except (ValueError, binascii.Error):
            raise Failure(f"'{path}' is not one PKCS#7 signature in PEM, and nothing else") \
                from None
    try:
        cms.ContentInfo.load(data, strict=True)
        return Signature(data)
    except ValueError:
        raise Failure(f"'{path}' is not one PKCS#7 signature, in PEM or DER, and nothing else") \
            from None
    except Refused as refusal:
        raise Failure(f"'{path}': {refusal}") from None


def signing_reason(said):
    """Why osslsigncode failed, in one line: what it says it could not do, and the library's last
    error."""
    lines = [line.strip() for line in said.splitlines() if line.strip()]
    said = next((l for l in lines if l != "Failed" and ":error:" not in l), "")
    errors = [l.split(":") for l in lines if ":error:" in l]
    library = ": ".join(errors[-1][4:6]) if errors and len(errors[-1]) > 5 else ""
    if said and library:
        return f"{said} ({library})"
    return said or library or "no reason given"


def command_sign(argv):
    usage = ("usage: sign_release.sh KEY [--password-file FILE] [--timestamp URL] --out DIR [--] "
             "UNSIGNED.zip (--help tells more)")
    if "--help" in argv[:argv.index("--") if "--" in argv else len(argv)]:
        for line in (usage.replace(" (--help tells more)", "") + "\n" + SIGN_HELP).splitlines():
            say(line)
        return
    options = parser_for(usage, ["--pkcs12", "--certs", "--key", "--pkcs11-module",
                                 "--pkcs11-engine", "--password-file", "--timestamp",
                                 "--out"])(argv)
    if len(options.words) > 1:
        raise Failure(f"one release zip, not {len(options.words)}; {usage}")
    if not options.words or not options.words[0] or not options.out:
        raise Failure(usage)
    zip_path, out = options.words[0], options.out
    password = None
    if os.environ.get("QX17_SIGN_PASSWORD_FD"):
        try:
            with open(int(os.environ.pop("QX17_SIGN_PASSWORD_FD")), "rb") as pipe:
                password = pipe.read()
        except (ValueError, OSError):
            raise Failure("QX17_SIGN_PASSWORD_FD names no pipe to read the password from: let "
                          "sign_release.sh take QX17_SIGN_PASSWORD itself") from None
    signer = signing_key(options)
    if options.password_file:
        if not (os.path.isfile(options.password_file) or
                stat.S_ISFIFO(os.stat(options.password_file).st_mode
                              if os.path.exists(options.password_file) else 0)):
            raise Failure(f"no password file '{options.password_file}'")
        password = read_file(options.password_file, "password file")
    if os.path.lexists(out) and not os.path.isdir(out):
        raise Failure(f"--out '{out}' is no folder")
    name = os.path.basename(zip_path)
    if os.path.realpath(os.path.join(out, name)) == os.path.realpath(zip_path):
        raise Failure("--out would put the signed release over the unsigned one: give another "
                      "folder")
    _, files = release_files_of(zip_path)
    for program in PROGRAMS:
        if read_signature(files[program], f"{program} in {zip_path}") is not None:
            raise Failure(f"{program} in {zip_path} is signed already: sign the unsigned release")
    epoch = release_epoch()
    stated = ReleaseInfo(files[BUILDINFO], zip_path).epoch()
    if stated != epoch:
        raise Failure(f"{zip_path} has the release time {stated} (its BUILDINFO.txt); this "
                      f"checkout's is {epoch}: set SOURCE_DATE_EPOCH={stated}")
    # A key on a token is read by its PKCS#11 module, which takes its settings from the
    # environment; a key in a file needs nothing of the caller's.
    env = tool_env()
    if options.pkcs11_module:
        env = {k: v for k, v in os.environ.items() if not k.startswith("QX17_SIGN_PASSWORD")}
    signatures = {}
    with scratch() as work:
        for program in PROGRAMS:
            unsigned = write_scratch(work, "unsigned.exe", files[program])
            signed_path = os.path.join(work, "signed.exe")
            with contextlib.suppress(FileNotFoundError):
                os.unlink(signed_path)
            argv = ["osslsigncode", "sign", *signer]
            pass_fds, feed = (), None
            if password is not None:
                reading, writing = os.pipe()
                argv += ["-readpass", f"/dev/fd/{reading}"]
                pass_fds, feed = (reading,), (writing, password)
            argv += ["-h", "sha256", "-time", str(epoch), "-n", PROGRAM_NAME]
            if options.timestamp:
                argv += ["-ts", options.timestamp]
            ran = run(argv + ["-in", unsigned, "-out", signed_path], env=env, pass_fds=pass_fds,
                      feed=feed)
            if ran.code != 0 or not os.path.isfile(signed_path):
                raise Failure(f"osslsigncode could not sign {program}: {signing_reason(ran.said)}")
            signed = read_file(signed_path, "signed program")
            what = f"the signature osslsigncode made for {program}"
            signature = read_signature(signed, what)
            if signature is None:
                raise Failure(f"{what} is missing")
            checked_signature(signature, work, what)
            if pe_digest(signed, signature.algorithm) != signature.program_digest:
                raise Failure(f"{what} was made for other bytes")
            files[program] = signed
            signatures[program] = signature
            say(f"{program}: {signature.describe()}")
        same_signer(signatures)
        _, pem, _ = asn1()
        new = {name: pack(files, epoch)}
        new.update({f"signatures/{program}.pem": pem.armor("PKCS7", signatures[program].der)
                    for program in PROGRAMS})
        with OutFolder(out) as folder:
            folder.write(new)
    say(f"signed release: {os.path.join(out, name)}, SHA-256 "
        f"{hashlib.sha256(new[name]).hexdigest()}")
    say(f"detached signatures: {os.path.join(out, 'signatures')}")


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
    if options.pkcs12:
        if options.certs or options.key or options.pkcs11_module or options.pkcs11_engine:
            raise Failure("--pkcs12 goes alone, without --certs, --key or PKCS#11 options")
        if not os.path.isfile(options.pkcs12):
            raise Failure(f"no PKCS#12 file '{options.pkcs12}'")
        return ["-pkcs12", options.pkcs12]
    if options.pkcs11_module:
        if not options.certs or not options.key:
            raise Failure("a PKCS#11 key needs --certs and --key (the key's URI)")
        if not os.path.isfile(options.certs):
            raise Failure(f"no certificate chain '{options.certs}'")
        engine = ["-pkcs11engine", options.pkcs11_engine] if options.pkcs11_engine else []
        return [*engine, "-pkcs11module", options.pkcs11_module, "-certs", options.certs,
                "-key", options.key]
    if options.certs or options.key:
        if options.pkcs11_engine:
            raise Failure("--pkcs11-engine needs --pkcs11-module")
        if not options.certs or not options.key:
            raise Failure("--certs and --key go together")
        if not os.path.isfile(options.certs):
            raise Failure(f"no certificate chain '{options.certs}'")
        if not os.path.isfile(options.key):
            raise Failure(f"no key file '{options.key}'")
        return ["-certs", options.certs, "-key", options.key]
    raise Failure("no key: give --pkcs12, --certs with --key, or a PKCS#11 module")


def command_attach(argv):
    usage = "usage: attach_signatures.sh [--build DIR] [--] SIGNATURES OUT"
    options = parser_for(usage, ["--build"])(argv)
    if len(options.words) != 2 or not all(options.words):
        raise Failure(usage)
    folder, out = options.words
    if os.path.lexists(out) and not os.path.isdir(out):
        raise Failure(f"OUT '{out}' is no folder")
    signatures = {}
    for program in PROGRAMS:
        path = os.path.join(folder, program + ".pem")
        signatures[program] = one_signature(read_file(path, "signature"), path)
    same_signer(signatures)
    commit, epoch = checkout_commit(), release_epoch()
    with built_release(options.build, commit, epoch) as (zip_path, _), scratch() as work:
        _, files = release_files_of(zip_path, "built release")
        for program in PROGRAMS:
            path = os.path.join(folder, program + ".pem")
            checked_signature(signatures[program], work, path)
            signed = attached(signatures[program], files[program], work)
            if signed is None:
                raise Failure(f"cannot put {path} on {program}")
            if pe_digest(signed, signatures[program].algorithm) != \
                    signatures[program].program_digest:
                raise Failure(f"{path} was not made for the {program} built from {commit[:12]}")
            files[program] = signed
            say(f"{program}: {signatures[program].describe()}")
        name = os.path.basename(zip_path)
        new = {name: pack(files, epoch)}
        with OutFolder(out) as target:
            target.write(new)
    say(f"signed release: {os.path.join(out, name)}, SHA-256 "
        f"{hashlib.sha256(new[name]).hexdigest()}")


def command_verify(argv):
    usage = ("usage: verify_release.sh [--signer FINGERPRINT] [--ca FILE] [--build DIR] "
             "[--debian-root] [--] RELEASE.zip")
    options = parser_for(usage, ["--signer", "--ca", "--build"], ["--debian-root"])(argv)
    if len(options.words) > 1:
        raise Failure(f"one release zip, not {len(options.words)}; {usage}")
    if not options.words or not options.words[0]:
        raise Failure(usage)
    zip_path = options.words[0]
    required = None
    if options.signer is not None:
        required = fingerprint_key(options.signer)
        if required is None:
            raise Failure(f"--signer wants a SHA-256 fingerprint: 64 hex digits, or 32 pairs "
                          f"with colons, not '{options.signer}'; {usage}")
    authority = None
    if options.ca is not None:
        authority = read_file(options.ca, "authority file")
        if b"-----BEGIN CERTIFICATE-----" not in authority or not authorities(authority):
            raise Failure(f"--ca '{options.ca}' holds no certificate in PEM; {usage}")
    given_zip, given = release_files_of(zip_path)
    head = checkout_commit()
    commit = head[:12]
    info = ReleaseInfo(given[BUILDINFO], zip_path)
    if info.commit() != head:
        raise Failure(f"{zip_path} was built from commit {info.commit()} (its BUILDINFO.txt); "
                      f"this checkout is {commit}: verify it in a checkout of that commit")
    epoch = release_epoch()
    if info.epoch() != epoch:
        raise Failure(f"{zip_path} has the release time {info.epoch()} (its BUILDINFO.txt); "
                      f"this checkout's is {epoch}: set SOURCE_DATE_EPOCH={info.epoch()}")
    say(f"BUILDINFO.txt: built from {commit} on {info.debian}")
    with built_release(options.build, head, epoch, options.debian_root, info) as built, \
            scratch() as work:
        built_zip, notes = built
        for line in notes:
            say(f"  {line}")
        _, files = release_files_of(built_zip, "built release")
        toolchains = toolchain_differences(ReleaseInfo(files[BUILDINFO], built_zip), info)
        say("toolchain: the release's, package for package" if not toolchains else
            f"toolchain: not the release's: {toolchains}")

        def differs(what):
            if toolchains:
                raise Failure(f"{what} differs from the program built from {commit} here, and "
                              f"the toolchains differ: {toolchains}; rebuild in the release's "
                              "toolchain with --debian-root")
            raise Failure(f"{what} differs from the program built from {commit}")

        signatures = {}
        for program in PROGRAMS:
            signature = read_signature(given[program], program)
            if signature is None:
                if given[program] != files[program]:
                    differs(program)
                if required:
                    raise Failure(f"{program} is not signed")
                say(f"{program}: unsigned; it is the reproducible build of {commit}")
                continue
            checked_signature(signature, work, program)
            if signature.stamps and not authority:
                # Anyone can make a time stamp; only its authority's chain tells one from another.
                raise Failure(f"{program}: its signature carries a time stamp, which only its "
                              "authority can vouch for: give that authority with --ca")
            if pe_digest(given[program], signature.algorithm) != signature.program_digest:
                raise Failure(f"{program}: its signature was made for other bytes than its own")
            stripped = osslsigncode(work, f"take the signature off {program}",
                                    "remove-signature", "-in",
                                    write_scratch(work, "given.exe", given[program]))
            if stripped != files[program]:
                differs(f"{program} without its signature")
            if attached(signature, files[program], work) != given[program]:
                raise Failure(f"{program} carries more than its signature and the program built "
                              f"from {commit}")
            if required and fingerprint_key(signature.fingerprint) != required:
                raise Failure(f"{program} is {signature.describe()}, not by the required "
                              "certificate")
            if authority and not signature.leads_to(write_scratch(work, "authority.pem",
                                                                  authority), work):
                raise Failure(f"{program}: its signer's certificate, or its time stamp's, does "
                              f"not lead to an authority in {options.ca}")
            signatures[program] = signature
            say(f"{program}: {signature.describe()}; without its signature it is the "
                f"reproducible build of {commit}")
        if len(signatures) == 1:
            raise Failure("one program is signed and the other is not")
        same_signer(signatures)
        if toolchains:
            raise Failure(f"{zip_path}: its BUILDINFO.txt names another toolchain than this one, "
                          f"which builds these very programs: {toolchains}; rebuild with "
                          "--debian-root to check it")
        # Packed again from the build, with the zip's own signatures on.
        files.update({program: given[program] for program in signatures})
        expected = pack(files, epoch)
        difference = compare_zips(given_zip, expected)
        if difference:
            raise Failure(f"{zip_path} is not the release of {commit}: {difference}")
    say(f"SHA256SUMS.txt, README.txt, BUILDINFO.txt and the zip itself: as built from {commit}")
    say(f"{COMMAND}: {zip_path} is the release of {commit}, "
        f"{'signed' if signatures else 'unsigned'}")


def authorities(pem_bytes):
    """The certificates of a PEM file, or none when any block in it is no certificate."""
    _, pem, x509 = asn1()
    try:
        blocks = list(pem.unarmor(pem_bytes, multiple=True))
        if any(label != "CERTIFICATE" for label, _, _ in blocks):
            return []
        found = [x509.Certificate.load(der, strict=True) for _, _, der in blocks]
        for certificate in found:
            certificate.subject.native  # pylint: disable=pointless-statement
        return found
    except (ValueError, TypeError):
        return []


def write_scratch(work, name, data):
    path = os.path.join(work, name)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    write_new(path, data)
    return path


COMMANDS = {"build": ("build_release.sh", command_build),
            "pack": ("pack_release.sh", command_pack),
            "sign": ("sign_release.sh", command_sign),
            "attach": ("attach_signatures.sh", command_attach),
            "verify": ("verify_release.sh", command_verify),
            "compile": ("release.py compile", None)}


def command_compile(argv):
    """In a Debian root: the release from the clone in FOLDER/src, packed into FOLDER."""
    folder, commit, epoch = argv
    if not re.fullmatch(r"[0-9a-f]{40}", commit) or not epoch.isdigit():
        raise Failure("usage: release.py compile FOLDER COMMIT EPOCH")
    say(compile_release(folder, commit, int(epoch), os.path.join(folder, "build.log")))


def main(argv):
    global COMMAND
    if len(argv) < 2 or argv[1] not in COMMANDS:
        say(__doc__, sys.stderr)
        return 2
    COMMAND, command = COMMANDS[argv[1]]
    command = command or command_compile
    try:
        for number in ENDING_SIGNALS:
            signal.signal(number, _on_signal)
        if _early:
            _on_signal(_early[0], None)
        command(argv[2:])
    except Failure as failure:
        note(str(failure))
        return 1
    except Stopped as stopped:
        note(f"stopped by {stopped}; " + ("the new files are in place all the same"
                                           if stopped.late else "nothing was changed"))
        return 1
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        with contextlib.suppress(OSError):
            note("its output goes nowhere: Broken pipe")
        return 1
    except Exception as error:  # pylint: disable=broad-except
        # Whatever went wrong, the one line says it, not a trace of this program's insides.
        note(f"stopped short: {type(error).__name__}: {error}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
