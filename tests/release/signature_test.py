"""The release program's rule for signatures, field by field: a signature counts only as the one
form its signed parts rebuild to, so a byte changed anywhere else is refused; and the parts of a
Windows program that Authenticode leaves out of its digest. Run by tests/signed_release.sh with
the real signatures it made:

  QX17_SIGNED_PROGRAMS=DIR QX17_STAMPED_PROGRAM=EXE QX17_AUTHORITY=ROOT.pem \
    /usr/bin/python3 -B tests/release/signature_test.py
"""

import os
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "packaging", "release"))
# pylint: disable=wrong-import-position
from asn1crypto import cms, core  # noqa: E402

import certificates  # noqa: E402
import signature  # noqa: E402
from signature import pe_digest, pe_layout, signature_der  # noqa: E402
from texts import Refused  # noqa: E402

PROGRAMS = [os.path.join(os.environ["QX17_SIGNED_PROGRAMS"], name)
            for name in ("32-bit/qx17_701.exe", "64-bit/qx17_701.exe")]
STAMPED = os.environ["QX17_STAMPED_PROGRAM"]


def read(path):
    with open(path, "rb") as stream:
        return stream.read()


def authority():
    path = os.environ["QX17_AUTHORITY"]
    return certificates.Authorities(read(path), path)


def changed(der, change):
    """The signature with one change made to its SignedData; all else keeps its bytes."""
    info = cms.ContentInfo.load(der)
    change(info["content"])
    return info.dump()


def without_null(identifier):
    return identifier.__class__.load(core.Sequence(contents=identifier["algorithm"].dump())
                                     .dump())


def rsa_named_with_its_digest(identifier):
    body = core.ObjectIdentifier("1.2.840.113549.1.1.11").dump() + b"\x05\x00"
    return identifier.__class__.load(core.Sequence(contents=body).dump())


def digest_algorithms_without_null(signed):
    signed["digest_algorithms"] = [without_null(signed["digest_algorithms"][0])]


def set_signer(field, value):
    def change(signed):
        signed["signer_infos"][0][field] = value(signed["signer_infos"][0][field])
    return change


def certificates_in(order):
    """The signature with its certificates in another order, written byte for byte: asn1crypto
    would put them back in DER's."""
    def forge(der):
        carried = [c.dump() for c in cms.ContentInfo.load(der)["content"]["certificates"]]
        block = certificates.tlv(0xA0, *carried)
        assert der.count(block) == 1
        return der.replace(block, certificates.tlv(0xA0, *order(carried)))
    return forge


def long_length(der):
    """The outer length in four octets where two do: the same value, another encoding."""
    assert der[1] == 0x82
    return der[:1] + b"\x84\x00\x00" + der[2:]


# Each a signature that differs from a genuine one only where no key signs.
OUTSIDE_THE_SIGNED_PARTS = {
    "SignedData's digest algorithm without its NULL": lambda der: changed(
        der, digest_algorithms_without_null),
    "the signer's digest algorithm without its NULL": lambda der: changed(
        der, set_signer("digest_algorithm", without_null)),
    "the certificates in the order opposite to DER's": certificates_in(lambda c: c[::-1]),
    "a certificate twice": certificates_in(lambda c: c + c[:1]),
    "the signer's RSA named with its digest, as the certificates name it": lambda der: changed(
        der, set_signer("signature_algorithm", rsa_named_with_its_digest)),
    "the signer named by a version 3 SignerInfo": lambda der: changed(
        der, set_signer("version", lambda _: "v3")),
    "the outer length in more octets than it needs": long_length,
    "one byte after the signature": lambda der: der + b"\x00",
}


class OneForm(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="qx17_signature_test.")

    def tearDown(self):
        shutil.rmtree(self.work)

    def der(self, path):
        return signature_der(read(path))

    def test_genuine_signatures_are_their_own_rebuild(self):
        for path in PROGRAMS + [STAMPED]:
            with self.subTest(path):
                found = signature.Signature(self.der(path))
                found.verify(self.work, authority())
                self.assertEqual(pe_digest(read(path), found.algorithm), found.program_digest)
        self.assertIsNotNone(signature.Signature(self.der(STAMPED)).stamp)

    def test_a_byte_outside_the_signed_parts_is_refused(self):
        genuine = self.der(PROGRAMS[0])
        for name, forge in OUTSIDE_THE_SIGNED_PARTS.items():
            with self.subTest(name):
                forged = forge(genuine)
                self.assertNotEqual(forged, genuine)
                with self.assertRaises(Refused):
                    signature.Signature(forged).verify(self.work, authority())

    def test_the_top_of_the_chain_needs_an_authority_or_itself(self):
        found = signature.Signature(self.der(PROGRAMS[0]))
        found.verify(self.work, None)  # signing and attaching leave the top to the verifier
        with self.assertRaisesRegex(Refused, "give the authority that issued it with --ca"):
            found.verify(self.work, certificates.Authorities())


class ProgramLayout(unittest.TestCase):
    def test_the_digest_leaves_out_the_checksum_and_the_certificate_table(self):
        program = bytearray(read(PROGRAMS[1]))
        checksum, entry, table, size = pe_layout(bytes(program))
        digest = pe_digest(bytes(program), "sha256")
        for at in (checksum, checksum + 3, table, table + 8, table + size - 1):
            with self.subTest(left_out=at):
                program[at] ^= 0xFF
                self.assertEqual(pe_digest(bytes(program), "sha256"), digest)
                program[at] ^= 0xFF
        for at in (checksum - 1, checksum + 4, entry - 1, entry + 8, table - 1):
            with self.subTest(covered=at):
                program[at] ^= 0xFF
                self.assertNotEqual(pe_digest(bytes(program), "sha256"), digest)
                program[at] ^= 0xFF

    def test_the_certificate_table_holds_its_signature_and_padding_alone(self):
        program = read(PROGRAMS[1])
        _, entry, table, size = pe_layout(program)
        der = signature_der(program)
        self.assertEqual(program[table + 8:table + 8 + len(der)], der)
        padded = bytearray(program)
        padded[-1] = 1  # a byte of the padding that is no zero
        with self.assertRaisesRegex(Refused, "holds more than its signature"):
            signature_der(bytes(padded))
        grown = bytearray(program + b"\0" * 8)
        struct.pack_into("<I", grown, entry + 4, size + 8)
        with self.assertRaisesRegex(Refused, "no single Authenticode signature"):
            signature_der(bytes(grown))
        self.assertIsNone(signature_der(b"MZ, and no Windows program"))


if __name__ == "__main__":
    unittest.main()
