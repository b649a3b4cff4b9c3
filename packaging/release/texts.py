"""The release's names, and how the program speaks: every line through shown(), so that nothing a
zip, a signature or a path holds reaches a terminal as a control sequence."""

import os
import sys

PROGRAMS = ("32-bit/qx17_701.exe", "64-bit/qx17_701.exe")
README = "README.txt"
BUILDINFO = "BUILDINFO.txt"
SUMS = "SHA256SUMS.txt"
# The order of the zip's entries.
ENTRIES = PROGRAMS + (README, BUILDINFO, SUMS)
# Larger than any release can be: a bound on what a forged zip can make this read or inflate.
MAX_BYTES = 64 * 1024 * 1024
PROGRAM_NAME = "QX17 service utility"


class Failure(Exception):
    """The one line a command ends with."""


class Refused(Exception):
    """Why a zip, a program or a signature is refused; the caller names which."""


def shown(text):
    """Text for a terminal: the non-printing and the bytes that are no UTF-8 as escapes."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    return "".join(f"\\x{ord(c) - 0xDC00:02x}" if 0xDC80 <= ord(c) <= 0xDCFF else
                   "\\\\" if c == "\\" else c if c.isprintable() else
                   f"\\x{ord(c):02x}" if ord(c) < 0x100 else f"\\u{ord(c):04x}"
                   for c in str(text))


COMMAND = ["release"]  # the entry's name, as its lines begin


def say(line, stream=None, raw=None):
    """A line, or `raw` bytes, out; where they cannot go, the command ends saying so."""
    stream = stream or sys.stdout
    try:
        print(shown(line), file=stream, flush=True) if raw is None else stream.buffer.write(raw)
        stream.flush()
    except OSError as error:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
        raise Failure(f"its output cannot be written: {reason(error)}") from None


def note(line):
    say(f"{COMMAND[0]}: {line}", sys.stderr)


def reason(error):
    """An error as one phrase: the system's own words, or the first line of a library's."""
    return getattr(error, "strerror", None) or (str(error).splitlines() or [""])[0]
