"""Certificates, algorithm identifiers, and openssl's arithmetic on the very bytes read here."""

import contextlib
import hashlib
import os
import re

from texts import Failure, Refused
import tools

INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
NULL = b"\x05\x00"
# Each algorithm identifier in the one encoding its standard allows and the signing tools write,
# NULL parameters. RSA alone: anyone can turn an ECDSA signature into another that verifies.
DIGESTS = {"2.16.840.1.101.3.4.2.1": ("sha256", NULL), "2.16.840.1.101.3.4.2.2": ("sha384", NULL),
           "2.16.840.1.101.3.4.2.3": ("sha512", NULL)}
SIGNATURES = {"1.2.840.113549.1.1.1": (None, NULL), "1.2.840.113549.1.1.11": ("sha256", NULL),
              "1.2.840.113549.1.1.12": ("sha384", NULL), "1.2.840.113549.1.1.13": ("sha512", NULL)}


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
    return cms, core, pem, x509


def tlv(tag, *parts):
    body = b"".join(parts)
    if len(body) < 0x80:
        return bytes([tag, len(body)]) + body
    size = len(body).to_bytes((len(body).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def algorithm(identifier, table, what):
    """An algorithm identifier as its standard allows it: its DER, and what the table says of it."""
    dotted = identifier["algorithm"].dotted
    if dotted not in table:
        raise Refused(f"{what} is {identifier['algorithm'].native}, which a release does not use")
    meaning, allowed = table[dotted]
    parameters = identifier.contents[len(identifier["algorithm"].dump()):]
    if parameters != allowed:
        raise Refused(f"{what} ({identifier['algorithm'].native}) carries parameters that its "
                      f"standard does not allow: {len(parameters)} bytes")
    return tlv(0x30, asn1()[1].ObjectIdentifier(dotted).dump(), parameters), meaning


def certificate_der(certificate):
    """A certificate rebuilt: its signed part, that part's algorithm again, its signature."""
    tbs = certificate["tbs_certificate"]
    named, _ = algorithm(tbs["signature"], SIGNATURES, f"the signature of {subject(certificate)}")
    return tlv(0x30, tbs.dump(), named,
               tlv(0x03, b"\x00", certificate["signature_value"].contents[1:]))


def subject(certificate):
    """A certificate's subject as Windows and openssl show it: CN=...,O=...,C=..."""
    short = {"common_name": "CN", "organization_name": "O", "organizational_unit_name": "OU",
             "country_name": "C", "locality_name": "L", "state_or_province_name": "ST",
             "email_address": "emailAddress", "domain_component": "DC"}
    return ",".join(f"{short.get(a['type'].native, a['type'].dotted)}="
                    + re.sub(r'([,+"\\<>;=])', r"\\\1", str(a["value"].native))
                    for rdn in reversed(list(certificate.subject.chosen)) for a in rdn)


def fingerprint(certificate):
    return ":".join(f"{byte:02X}" for byte in hashlib.sha256(certificate.dump()).digest())


def fingerprint_key(text):
    """A SHA-256 fingerprint as 64 hex digits, from them or 32 pairs with colons; else None."""
    if re.fullmatch(r"[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){31}", text):
        text = text.replace(":", "")
    return text.lower() if re.fullmatch(r"[0-9A-Fa-f]{64}", text) else None


class Authorities(list):
    """The certificates of a PEM file (none where a block is no certificate), and the file."""

    def __init__(self, pem_bytes=b"", where=None):
        super().__init__()
        (_, _, pem, x509), self.where = asn1(), where
        with contextlib.suppress(ValueError, TypeError):
            blocks = list(pem.unarmor(pem_bytes, multiple=True))
            found = [x509.Certificate.load(der, strict=True) for _, _, der in blocks]
            if all(label == "CERTIFICATE" for label, _, _ in blocks) and all(
                    certificate.subject.native is not None for certificate in found):
                self.extend(found)


def verified(work, issuer, hash_name, signature, data):
    """Whether `signature` over `data` verifies with the public key of the issuer's certificate."""
    try:
        issuer.public_key["public_key"].parsed.native  # pylint: disable=expression-not-assigned
    except ValueError:
        raise Refused(f"the certificate for {subject(issuer)} holds no RSA key") from None
    ran = tools.run(["openssl", "dgst", f"-{hash_name}", "-verify", write_scratch(
        work, "key.pem", asn1()[2].armor("PUBLIC KEY", issuer.public_key.dump())), "-signature",
        write_scratch(work, "signature.bin", signature), write_scratch(work, "signed", data)],
        cwd=work)
    if ran.out.strip() not in ("Verified OK", "Verification failure"):
        raise Failure(f"openssl dgst failed: {ran.reason}")
    return ran.code == 0 and ran.out.strip() == "Verified OK"


def signed_by(work, certificate, issuer):
    """Whether the issuer's key made the certificate's signature."""
    tbs = certificate["tbs_certificate"]
    _, hash_name = algorithm(tbs["signature"], SIGNATURES,
                             f"the signature of {subject(certificate)}")
    return (issuer.public_key["algorithm"]["algorithm"].native == "rsa" and hash_name is not None
            and verified(work, issuer, hash_name, certificate["signature_value"].contents[1:],
                         tbs.dump()))


def write_scratch(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as stream:
        stream.write(data)
    return path
