"""The parts of a Windows program that Authenticode names: its checksum, its certificate table and
the digest over the rest."""

import hashlib
import struct

from texts import Refused


def layout(program):
    """Where a program keeps its checksum, the directory entry of its certificate table, and that
    table (offset, size)."""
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


def signature_der(program):
    """The DER of the one Authenticode signature a program carries, or None when it has none (or
    is no Windows program at all, which only a comparison with the build can tell more of)."""
    try:
        _, _, table, size = layout(program)
    except Refused:
        return None
    if table == 0 and size == 0:
        return None
    if table + size != len(program) or table % 8 or size < 8:
        raise Refused("its certificate table is not where a signature belongs")
    length, revision, kind = struct.unpack_from("<IHH", program, table)
    if revision != 0x200 or kind != 2 or not 8 < length <= size or size - length >= 8:
        raise Refused("its certificate table holds no single Authenticode signature")
    der = program[table + 8:table + length]
    # What follows the signature's own DER is padding: zeros, as few as make eight.
    if len(der) < 2 or der[0] != 0x30:
        raise Refused("its signature cannot be read")
    used = _der_length(der)
    if used is None or any(program[table + 8 + used:]):
        raise Refused("its certificate table holds more than its signature")
    return der[:used]


def _der_length(der):
    """The length of the DER element at the start, header included; None if it runs past."""
    first = der[1]
    if first < 0x80:
        size, start = first, 2
    else:
        count = first & 0x7F
        if not 1 <= count <= 4 or len(der) < 2 + count:
            return None
        size, start = int.from_bytes(der[2:2 + count], "big"), 2 + count
    return start + size if start + size <= len(der) else None


def digest(program, algorithm):
    """The Authenticode digest: every byte but the checksum, the directory entry of the
    certificate table, and the table."""
    checksum, entry, table, size = layout(program)
    end = table if size else len(program)
    hashed = hashlib.new(algorithm)
    for start, stop in ((0, checksum), (checksum + 4, entry), (entry + 8, end)):
        hashed.update(program[start:stop])
    return hashed.digest()
