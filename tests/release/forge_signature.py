#!/usr/bin/env python3
"""Forges Authenticode signatures for the verifier's checks.

  forge_signature.py two-signers FIRST.der SECOND.der OUT.der
      FIRST's signature with SECOND's signer and certificates added after its own: two
      SignerInfos over the same content, each valid for its own key.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "packaging"))
import signature_reader as der  # noqa: E402


def encode(tag, value):
    if len(value) < 0x80:
        return bytes([tag, len(value)]) + value
    length = len(value).to_bytes((len(value).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + value


def signed_data(path):
    with open(path, "rb") as stream:
        data = stream.read()
    info = der.Node(data, 0, len(data)).children()
    return info[0], info[1].children()[0].children()


def two_signers(first, second, out):
    oid, fields = signed_data(first)
    _, others = signed_data(second)
    certificates = b"".join(part.value() for part in fields[3:-1] + others[3:-1]
                            if part.tag == 0xA0)
    signers = fields[-1].value() + others[-1].value()
    body = (b"".join(f.encoding() for f in fields[:3]) + encode(0xA0, certificates) +
            encode(der.SET, signers))
    with open(out, "wb") as stream:
        stream.write(encode(der.SEQUENCE, oid.encoding() +
                            encode(0xA0, encode(der.SEQUENCE, body))))


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] != "two-signers":
        sys.exit(__doc__)
    two_signers(*sys.argv[2:])
