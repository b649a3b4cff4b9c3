#!/usr/bin/env python3
"""Forges release zips for the verifier's checks, each from a copy of the real one.

  forge_zip.py add REAL OUT NAME KIND
      REAL with one more entry NAME after its own: KIND is file (a regular file, one byte),
      folder, device (a character device) or fifo.
"""

import stat
import sys
import warnings
import zipfile

KINDS = {"file": stat.S_IFREG | 0o644, "folder": stat.S_IFDIR | 0o755,
         "device": stat.S_IFCHR | 0o644, "fifo": stat.S_IFIFO | 0o644}


def add(real, out, name, kind):
    warnings.simplefilter("ignore")  # a name twice is what some checks want
    with open(real, "rb") as source, open(out, "wb") as target:
        target.write(source.read())
    entry = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
    entry.create_system = 3  # Unix, so that the mode counts
    entry.external_attr = KINDS[kind] << 16
    if kind == "folder":
        entry.external_attr |= 0x10
    with zipfile.ZipFile(out, "a") as archive:
        archive.writestr(entry, b"" if kind == "folder" else b"x")


if __name__ == "__main__":
    if len(sys.argv) != 6 or sys.argv[1] != "add" or sys.argv[5] not in KINDS:
        sys.exit(__doc__)
    add(*sys.argv[2:6])
