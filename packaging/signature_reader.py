#!/usr/bin/env python3
"""Reads an Authenticode signature (PKCS#7 SignedData, DER) without trusting it.

  signature_reader.py signer SIGNATURE.der CERTIFICATE.der CONTENT
      Checks that the signature has exactly one signer and no nested signature, writes the one
      certificate that names that signer (by issuer and serial number, or by subject key
      identifier) to CERTIFICATE.der, and the bytes its signed attributes digest (the value of
      its SpcIndirectDataContent) to CONTENT.

A refusal is one line on standard output and exit code 1; a usage error exits 2. Whether the
signature verifies with that certificate's key is left to openssl, given that certificate alone.
"""

import sys

SIGNED_DATA = "1.2.840.113549.1.7.2"
INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
# What may stand beside a signature without being signed: its time stamps.
TIME_STAMPS = {"1.2.840.113549.1.9.6", "1.3.6.1.4.1.311.3.3.1"}
SUBJECT_KEY_IDENTIFIER = "2.5.29.14"

SEQUENCE = 0x30
SET = 0x31
INTEGER = 0x02
OCTET_STRING = 0x04
OID = 0x06


class Refused(Exception):
    pass


class Node:
    """One DER element: its tag, its whole encoding and its value."""

    def __init__(self, data, at, end):
        if at + 2 > end:
            raise Refused("it is cut short")
        self.tag = data[at]
        if self.tag & 0x1F == 0x1F:
            raise Refused("it uses a tag form that no signature uses")
        first = data[at + 1]
        header = 2
        if first < 0x80:
            length = first
        else:
            count = first & 0x7F
            if count == 0 or count > 4:
                raise Refused("it is not DER: a length of indefinite or excessive form")
            if at + 2 + count > end:
                raise Refused("it is cut short")
            length = int.from_bytes(data[at + 2:at + 2 + count], "big")
            header += count
        self.start = at
        self.value_start = at + header
        self.end = self.value_start + length
        if self.end > end:
            raise Refused("an element runs past the one that holds it")
        self.data = data

    def encoding(self):
        return self.data[self.start:self.end]

    def value(self):
        return self.data[self.value_start:self.end]

    def children(self):
        if not self.tag & 0x20:
            raise Refused("a simple element stands where a constructed one belongs")
        found = []
        at = self.value_start
        while at < self.end:
            child = Node(self.data, at, self.end)
            found.append(child)
            at = child.end
        return found

    def oid(self):
        if self.tag != OID or not self.value():
            raise Refused("an object identifier is missing")
        value = self.value()
        arcs = []
        number = 0
        for byte in value:
            number = number << 7 | byte & 0x7F
            if not byte & 0x80:
                arcs.append(number)
                number = 0
        first = min(arcs[0] // 40, 2)
        return ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def expect(node, tag, what):
    if node.tag != tag:
        raise Refused(f"{what} is missing")
    return node


def attributes(node):
    """(OID, attribute) for each attribute of a [0] or [1] IMPLICIT SET OF Attribute."""
    return [(expect(a, SEQUENCE, "an attribute").children()[0].oid(), a)
            for a in node.children()]


def certificate_keys(certificate):
    """The issuer with serial number and the subject key identifier of one certificate."""
    tbs = expect(certificate, SEQUENCE, "a certificate").children()[0]
    fields = expect(tbs, SEQUENCE, "a certificate").children()
    if fields and fields[0].tag == 0xA0:  # its version
        fields = fields[1:]
    if len(fields) < 6:
        raise Refused("a certificate lacks fields")
    serial, issuer = fields[0], fields[2]
    key_id = None
    for extensions in (f for f in fields[6:] if f.tag == 0xA3):
        for extension in expect(extensions.children()[0], SEQUENCE, "extensions").children():
            parts = extension.children()
            if parts[0].oid() == SUBJECT_KEY_IDENTIFIER:
                inner = Node(parts[-1].data, parts[-1].value_start, parts[-1].end)
                key_id = expect(inner, OCTET_STRING, "a subject key identifier").value()
    return issuer.encoding() + serial.encoding(), key_id


def read_signer(data):
    """The signer's certificate and the signed content of one signature, or a refusal."""
    root = Node(data, 0, len(data))
    if root.end != len(data):
        raise Refused("it has bytes after its end")
    info = expect(root, SEQUENCE, "its ContentInfo").children()
    if len(info) != 2 or info[0].oid() != SIGNED_DATA or info[1].tag != 0xA0:
        raise Refused("it is no PKCS#7 signed data")
    signed = expect(info[1].children()[0], SEQUENCE, "its SignedData").children()
    if len(signed) < 4:
        raise Refused("its SignedData lacks fields")
    content_info = expect(signed[2], SEQUENCE, "its signed content").children()
    if len(content_info) != 2 or content_info[0].oid() != INDIRECT_DATA:
        raise Refused("it signs no Authenticode content")
    content = expect(content_info[1].children()[0], SEQUENCE, "its Authenticode content").value()
    certificates = [c for part in signed[3:-1] if part.tag == 0xA0 for c in part.children()]
    signers = expect(signed[-1], SET, "its signer list").children()
    if len(signers) != 1:
        raise Refused(f"it has {len(signers)} signers; a release is signed by exactly one")
    fields = expect(signers[0], SEQUENCE, "its signer").children()
    if len(fields) < 5:
        raise Refused("its signer lacks fields")
    for node in fields[5:]:
        if node.tag != 0xA1:
            continue
        for oid, _ in attributes(node):
            if oid == NESTED_SIGNATURE:
                raise Refused("it carries a nested signature; a release is signed by exactly one "
                              "signer")
            if oid not in TIME_STAMPS:
                raise Refused(f"it carries an unsigned attribute {oid} that is no time stamp")
    sid = fields[1]
    if sid.tag == SEQUENCE:
        wanted = b"".join(part.encoding() for part in sid.children())
        matches = [c for c in certificates if certificate_keys(c)[0] == wanted]
    elif sid.tag == 0x80:
        matches = [c for c in certificates if certificate_keys(c)[1] == sid.value()]
    else:
        raise Refused("its signer is named in no known way")
    if len(matches) != 1:
        raise Refused("it holds no certificate that names its signer" if not matches else
                      f"{len(matches)} of its certificates name its signer")
    return matches[0].encoding(), content


def main(argv):
    if len(argv) != 5 or argv[1] != "signer":
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    try:
        with open(argv[2], "rb") as stream:
            certificate, content = read_signer(stream.read())
    except (Refused, IndexError) as refusal:
        print(refusal if isinstance(refusal, Refused) else "an element lacks its parts")
        return 1
    with open(argv[3], "wb") as stream:
        stream.write(certificate)
    with open(argv[4], "wb") as stream:
        stream.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
