#!/usr/bin/env python3
"""Reads a release zip without trusting it, for the release scripts.

  zip_reader.py unpack ZIP DIR NAME...
      Checks that ZIP is a well-formed zip whose entries are exactly the regular files NAME...
      (a NAME written ?NAME may be missing), each once, and writes each one's content to
      DIR/NAME; nothing else is ever written.
  zip_reader.py compare GIVEN EXPECTED
      Exits 0 when the two zips are the same bytes; otherwise names the first difference: an
      entry, bytes before or after the entries, a comment, or how an entry is packed.

A refusal is one line on standard output and exit code 1; a usage error exits 2.
"""

import os
import stat
import struct
import sys
import zlib

# Larger than any release can be; a bound on what a forged zip can make this read or inflate.
MAX_BYTES = 64 * 1024 * 1024

LOCAL = b"PK\x03\x04"
CENTRAL = b"PK\x01\x02"
END = b"PK\x05\x06"
END64_LOCATOR = b"PK\x06\x07"
UNIX_HOST = 3
ENCRYPTED = 0x0001
DATA_DESCRIPTOR = 0x0008
STORED = 0
DEFLATED = 8


class Refused(Exception):
    pass


class Entry:
    """One entry: its central directory record, its local header and where its data lie."""

    def __init__(self, data, at):
        if data[at:at + 4] != CENTRAL:
            raise Refused(f"no central directory record at byte {at}")
        if at + 46 > len(data):
            raise Refused("its central directory is cut short")
        (self.made_by, self.needed, self.flags, self.method, self.time, self.date, self.crc,
         self.packed_size, self.size, name_length, extra_length, comment_length, self.disk,
         self.internal, self.external, self.offset) = struct.unpack_from(
             "<HHHHHHIIIHHHHHII", data, at + 4)
        self.central_start = at
        end = at + 46 + name_length + extra_length + comment_length
        if end > len(data):
            raise Refused("its central directory is cut short")
        self.raw_name = data[at + 46:at + 46 + name_length]
        self.name = self.raw_name.decode("utf-8", "backslashreplace")
        self.central_extra = data[at + 46 + name_length:at + 46 + name_length + extra_length]
        self.comment = data[at + 46 + name_length + extra_length:end]
        self.central_end = end
        self._read_local(data)

    def _read_local(self, data):
        at = self.offset
        if data[at:at + 4] != LOCAL or at + 30 > len(data):
            raise Refused(f"{self.name}: no local header where the central directory puts it")
        (self.local_needed, self.local_flags, self.local_method, self.local_time, self.local_date,
         self.local_crc, self.local_packed_size, self.local_size, name_length,
         extra_length) = struct.unpack_from("<HHHHHIIIHH", data, at + 4)
        local_name = data[at + 30:at + 30 + name_length]
        if local_name != self.raw_name:
            raise Refused(f"{self.name}: its local header names it "
                          f"'{local_name.decode('utf-8', 'backslashreplace')}'")
        self.local_extra = data[at + 30 + name_length:at + 30 + name_length + extra_length]
        self.data_start = at + 30 + name_length + extra_length
        self.data_end = self.data_start + self.packed_size
        if self.data_end > len(data):
            raise Refused(f"{self.name}: its data run past the end of the zip")
        # Info-ZIP writes no data descriptor for a file; its 12 or 16 bytes follow the data.
        self.end = self.data_end
        if self.flags & DATA_DESCRIPTOR:
            signed = data[self.data_end:self.data_end + 4] == b"PK\x07\x08"
            self.end += 16 if signed else 12

    def packed(self, data):
        return data[self.data_start:self.data_end]

    def kind(self):
        """What the entry is, as the zip tells it: a regular file unless it says otherwise."""
        mode = self.external >> 16
        if self.raw_name.endswith(b"/"):
            return "a folder"
        if self.made_by >> 8 == UNIX_HOST and stat.S_IFMT(mode) != 0:
            if stat.S_ISLNK(mode):
                return "a symbolic link"
            if stat.S_ISDIR(mode):
                return "a folder"
            if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
                return "a device"
            if stat.S_ISFIFO(mode):
                return "a named pipe"
            if not stat.S_ISREG(mode):
                return "of another kind"
        if self.external & 0x10:  # the MS-DOS folder attribute
            return "a folder"
        return "a regular file"


class Zip:
    def __init__(self, path):
        try:
            with open(path, "rb") as stream:
                self.data = stream.read(MAX_BYTES + 1)
        except OSError as error:
            raise Refused(f"cannot read it: {error.strerror}")
        if len(self.data) > MAX_BYTES:
            raise Refused(f"it is larger than {MAX_BYTES} bytes, far more than a release")
        data = self.data
        self.end_at = self._find_end()
        (disk, cd_disk, on_disk, total, cd_size, cd_offset,
         comment_length) = struct.unpack_from("<HHHHIIH", data, self.end_at + 4)
        self.comment = data[self.end_at + 22:self.end_at + 22 + comment_length]
        self.trailing = len(data) - (self.end_at + 22 + comment_length)
        if data[max(0, self.end_at - 20):self.end_at].startswith(END64_LOCATOR) or 0xFFFFFFFF in (
                cd_size, cd_offset):
            raise Refused("it is a zip64 archive, which the release is not")
        if disk != 0 or cd_disk != 0 or on_disk != total:
            raise Refused("it claims to span several disks")
        if cd_offset + cd_size > self.end_at:
            raise Refused("its central directory runs into its end record")
        self.cd_offset = cd_offset
        self.cd_gap = self.end_at - (cd_offset + cd_size)
        self.entries = []
        at = cd_offset
        for _ in range(total):
            entry = Entry(data, at)
            self.entries.append(entry)
            at = entry.central_end
        if at != cd_offset + cd_size:
            raise Refused("its central directory is not as long as its end record says")
        # Entries in the order of their data, which must neither overlap nor reach into the
        # central directory.
        ordered = sorted(self.entries, key=lambda e: e.offset)
        for before, after in zip(ordered, ordered[1:]):
            if before.end > after.offset:
                raise Refused(f"{before.name} and {after.name} overlap")
        if ordered and ordered[-1].end > cd_offset:
            raise Refused(f"{ordered[-1].name} reaches into the central directory")
        self.first = ordered[0].offset if ordered else cd_offset
        self.ordered = ordered
        self.cd_size = cd_size

    def central(self):
        return self.data[self.cd_offset:self.cd_offset + self.cd_size]

    def _find_end(self):
        data = self.data
        floor = max(0, len(data) - 22 - 0xFFFF)
        at = data.rfind(END, floor)
        # The last end record whose comment reaches the end of the file; one that reaches past it
        # is a signature inside the comment.
        while at >= 0:
            if at + 22 <= len(data):
                (comment_length,) = struct.unpack_from("<H", data, at + 20)
                if at + 22 + comment_length <= len(data):
                    return at
            at = data.rfind(END, floor, at)
        raise Refused("it is no zip file: no end of central directory record")


def check_name(entry):
    """Refuses a name that would reach outside the folder it is unpacked to."""
    name = entry.raw_name
    parts = name.split(b"/")
    if (not name or b"\0" in name or b"\\" in name or name.startswith(b"/")
            or (len(name) > 1 and name[1:2] == b":") or any(p in (b"", b".", b"..")
                                                           for p in parts[:-1])
            or parts[-1] in (b".", b"..")):
        raise Refused(f"'{entry.name}' leads outside the folder it would be unpacked to")


def content(zip_file, entry):
    """The entry's bytes, unpacked and checked against its size and CRC."""
    if entry.flags & ENCRYPTED or entry.local_flags & ENCRYPTED:
        raise Refused(f"{entry.name} is encrypted")
    if entry.size > MAX_BYTES:
        raise Refused(f"{entry.name} claims {entry.size} bytes, far more than a release")
    packed = entry.packed(zip_file.data)
    if entry.method == STORED:
        unpacked = packed
    elif entry.method == DEFLATED:
        inflater = zlib.decompressobj(-15)
        try:
            unpacked = inflater.decompress(packed, entry.size + 1)
        except zlib.error as error:
            raise Refused(f"{entry.name}: its deflated data are broken ({error})")
        if not inflater.eof or inflater.unconsumed_tail or inflater.unused_data:
            raise Refused(f"{entry.name}: its deflated data do not end where its size says")
    else:
        raise Refused(f"{entry.name} is packed with method {entry.method}, which the release "
                      "does not use")
    if len(unpacked) != entry.size:
        raise Refused(f"{entry.name} holds {len(unpacked)} bytes, not the {entry.size} it claims")
    if zlib.crc32(unpacked) != entry.crc:
        raise Refused(f"{entry.name}: its bytes do not match its CRC")
    return unpacked


def unpack(zip_path, into, wanted):
    names = {name.lstrip("?") for name in wanted}
    optional = {name[1:] for name in wanted if name.startswith("?")}
    zip_file = Zip(zip_path)
    seen = set()
    for entry in zip_file.entries:
        check_name(entry)
        kind = entry.kind()
        if kind != "a regular file":
            raise Refused(f"{entry.name} is {kind}, not a regular file")
        if entry.raw_name in seen:
            raise Refused(f"{entry.name} is in it twice")
        seen.add(entry.raw_name)
        if entry.name not in names:
            raise Refused(f"it holds {entry.name}, which the release does not")
    for name in sorted(names - optional):
        if name.encode() not in seen:
            raise Refused(f"it lacks {name}")
    for entry in zip_file.entries:
        bytes_ = content(zip_file, entry)
        path = os.path.join(into, entry.name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(bytes_)


# How an entry is packed: each field with its name, local header and central record alike.
PACKING = [
    ("zip version that made it", lambda e: e.made_by),
    ("zip version it needs", lambda e: (e.needed, e.local_needed)),
    ("flags", lambda e: (e.flags, e.local_flags)),
    ("compression method", lambda e: (e.method, e.local_method)),
    ("time", lambda e: (e.date, e.time, e.local_date, e.local_time)),
    ("attributes", lambda e: (e.internal, e.external)),
    ("extra fields", lambda e: (e.local_extra, e.central_extra)),
    ("entry comment", lambda e: e.comment),
    ("sizes or CRC in its headers", lambda e: (e.crc, e.packed_size, e.size, e.local_crc,
                                               e.local_packed_size, e.local_size)),
]


def first_difference(given, expected):
    """One phrase for the first place where `given` is not the `expected` zip."""
    if given.first != expected.first:
        return f"it has {given.first - expected.first} bytes before its entries"
    names = [e.name for e in given.ordered]
    wanted = [e.name for e in expected.ordered]
    if names != wanted:
        return (f"its entries are {', '.join(names)}, in that order; the release's are "
                f"{', '.join(wanted)}")
    for mine, theirs in zip(given.ordered, expected.ordered):
        if content(given, mine) != content(expected, theirs):
            return f"{mine.name} differs from the release's"
    for mine, theirs in zip(given.ordered, expected.ordered):
        for what, field in PACKING:
            if field(mine) != field(theirs):
                return f"{mine.name} is packed otherwise than in the release: not the same {what}"
        if mine.packed(given.data) != theirs.packed(expected.data):
            return (f"{mine.name} is packed otherwise than in the release: not the same "
                    "compressed bytes")
        if mine.offset - given.first != theirs.offset - expected.first:
            return f"{mine.name} does not follow the entry before it directly"
    if given.cd_offset - given.ordered[-1].end != expected.cd_offset - expected.ordered[-1].end:
        return "it has bytes after its entries, before its central directory"
    if given.central() != expected.central():
        return "its central directory differs from the release's"
    if given.cd_gap != expected.cd_gap:
        return "it has bytes between its central directory and its end record"
    if given.comment != expected.comment:
        return f"it has a comment of {len(given.comment)} bytes, which the release has not"
    if given.trailing != expected.trailing:
        return f"it has {given.trailing} bytes after its end record"
    at = next((i for i, (a, b) in enumerate(zip(given.data, expected.data)) if a != b),
              min(len(given.data), len(expected.data)))
    return f"it differs from the release's zip at byte {at}"


def compare(given_path, expected_path):
    given = Zip(given_path)
    expected = Zip(expected_path)
    if given.data == expected.data:
        return
    raise Refused(first_difference(given, expected))


def main(argv):
    try:
        if len(argv) >= 4 and argv[1] == "unpack":
            unpack(argv[2], argv[3], argv[4:])
        elif len(argv) == 4 and argv[1] == "compare":
            compare(argv[2], argv[3])
        else:
            print(__doc__.strip().splitlines()[0], file=sys.stderr)
            return 2
    except Refused as refusal:
        print(refusal)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
