"""A Windows program's Authenticode signature, taken only in the one form it is rebuilt in from
what keys cover: the signed content and attributes, the signature value, each certificate of the
signer's chain (verified by the one above it, the top one by itself or by an authority given),
algorithm identifiers as their standards allow, and at most one time stamp rebuilt alike. The
carried DER must be the rebuilt DER, byte for byte: every byte of it is made by a key it names."""

import hashlib
import struct

from certificates import (DIGESTS, INDIRECT_DATA, SIGNATURES, algorithm, asn1, certificate_der,
                          fingerprint, signed_by, subject, tlv, verified, write_scratch)
from texts import Failure, Refused, reason
import tools

SIGNED_DATA = "1.2.840.113549.1.7.2"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"  # an RFC 3161 time-stamp token
UNREADABLE = (ValueError, TypeError, KeyError, AttributeError)


def pe_layout(program):
    """Where a program keeps its checksum, its certificate table's entry, and that table."""
    try:
        (header,) = struct.unpack_from("<I", program, 0x3C)
        if program[:2] != b"MZ" or program[header:header + 4] != b"PE\0\0":
            raise KeyError
        optional = header + 24
        directories = optional + {0x10B: 96, 0x20B: 112}[struct.unpack_from("<H", program,
                                                                              optional)[0]]
        if struct.unpack_from("<I", program, directories - 4)[0] < 5:
            raise KeyError
        entry = directories + 4 * 8
        return (optional + 64, entry) + struct.unpack_from("<II", program, entry)
    except (struct.error, KeyError):
        raise Refused("it is no Windows program") from None


def signature_der(program):
    """The DER of the one signature a program carries; None where it has none, or is no program."""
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
    der = program[table + 8:table + length]
    # Its own length, from its DER header; what follows is padding: zeros, as few as make eight.
    head = der[1] if len(der) > 1 else 0
    count = head & 0x7F if head & 0x80 else 0
    used = 2 + count + (int.from_bytes(der[2:2 + count], "big") if head & 0x80 else head)
    if der[:1] != b"\x30" or count > 4 or used > len(der) or any(program[table + 8 + used:]):
        raise Refused("its certificate table holds more than its signature")
    return der[:used]


def pe_digest(program, algorithm):
    """The Authenticode digest: every byte but the checksum, the table's entry and the table."""
    checksum, entry, table, size = pe_layout(program)
    hashed = hashlib.new(algorithm)
    for start, stop in ((0, checksum), (checksum + 4, entry), (entry + 8, table if size else None)):
        hashed.update(program[start:stop])
    return hashed.digest()


class Signed:
    """A SignedData made by one signer, as a release's signature and its time stamp are."""

    def __init__(self, der, content_type, inner_tag, version, what):
        self.der, self.inner_tag, self.version, self.what = der, inner_tag, version, what
        outer = asn1()[0].ContentInfo.load(der, strict=True)
        signed = outer["content"]
        encap = signed["encap_content_info"]
        self.content_type = encap["content_type"].dotted
        if outer["content_type"].dotted != SIGNED_DATA or self.content_type != content_type:
            raise Refused(f"{what} signs no "
                          f"{'Authenticode content' if inner_tag == 0x30 else 'time stamp'}")
        self.parsed, self.content = encap["content"], encap["content"].contents
        if len(signed["signer_infos"]) != 1:
            raise Refused(f"{what} has {len(signed['signer_infos'])} signers; a release is "
                          "signed by exactly one")
        self.info = signed["signer_infos"][0]
        carried = [choice.chosen for choice in signed["certificates"] or []]
        sid = self.info["sid"].chosen
        self.chain = [c for c in carried if c.issuer == sid["issuer"] and
                      c.serial_number == sid["serial_number"].native]
        if len(self.chain) != 1:
            raise Refused(f"{what} holds no one certificate that names its signer")
        while not self.chain[-1].self_issued:
            above = [c for c in carried if c.subject == self.chain[-1].issuer and
                     c not in self.chain]
            if not above:
                break
            self.chain.append(above[0])
        outside = [c for c in carried if c not in self.chain]
        if outside:
            raise Refused(f"{what} carries a certificate outside its signer's chain: "
                          f"{subject(outside[0])}")
        for certificate in self.chain:  # a reader may take either of two, so none may be twice
            kinds = [e["extn_id"].dotted
                     for e in certificate["tbs_certificate"]["extensions"] or []]
            if len(set(kinds)) != len(kinds):
                raise Refused(f"its certificate for {subject(certificate)} has an extension twice")
        self.digest, self.hash = algorithm(self.info["digest_algorithm"], DIGESTS,
                                           f"{what}'s digest algorithm")
        self.signature, hash_name = algorithm(self.info["signature_algorithm"], SIGNATURES,
                                              f"{what}'s signature algorithm")
        # The signer's RSA key is named alone: its digest is named once, above.
        if hash_name or self.chain[0].public_key["algorithm"]["algorithm"].native != "rsa":
            raise Refused(f"{what} names its signature algorithm otherwise than an RSA key's")
        attributes = {a["type"].dotted: a["values"] for a in self.info["signed_attrs"]}
        self.attributes = self.info["signed_attrs"].contents
        if len(attributes) != len(self.info["signed_attrs"]) or any(
                len(values) != 1 for values in attributes.values()):
            raise Refused(f"{what} has a signed attribute more than once")
        named, digest = (attributes.get(kind, [None])[0] for kind in ("1.2.840.113549.1.9.3",
                                                                      "1.2.840.113549.1.9.4"))
        if named is None or named.dotted != self.content_type or digest is None or \
                digest.native != hashlib.new(self.hash, self.content).digest():
            raise Refused(f"{what} names another content, or its digest, than it signs")
        self.value = self.info["signature"].native

    def verify(self, work, authorities):
        """The signature, each link of the chain, and its top, by itself or an authority given."""
        if not verified(work, self.chain[0], self.hash, self.value, tlv(0x31, self.attributes)):
            raise Refused(f"{self.what} does not verify with its signer's key")
        # Each certificate by the one above it; the top by itself, where it names itself.
        for below, above in zip(self.chain, self.chain[1:] + self.chain[-1:]):
            if (below is not above or below.self_issued) and not signed_by(work, below, above):
                raise Refused(f"in {self.what}, the certificate for {subject(below)} is not "
                              f"signed by the one for {subject(above)}")
        top = self.chain[-1]
        if not top.self_issued and authorities is not None and not any(
                signed_by(work, top, authority) for authority in authorities
                if authority.subject == top.issuer):
            raise Refused("its signer's certificate, or its time stamp's, does not lead to an "
                          f"authority in {authorities.where}" if authorities.where else
                          f"nothing here verifies the certificate for {subject(top)} in "
                          f"{self.what}: give the authority that issued it with --ca")

    def rebuilt(self, unsigned=b""):
        core, tbs = asn1()[1], self.chain[0]["tbs_certificate"]
        signer = tlv(0x30, core.Integer(1).dump(), tlv(0x30, tbs["issuer"].dump(),
                                                         tbs["serial_number"].dump()),
                     self.digest, tlv(0xA0, self.attributes), self.signature,
                     tlv(0x04, self.value), unsigned)
        encap = tlv(0x30, core.ObjectIdentifier(self.content_type).dump(),
                    tlv(0xA0, tlv(self.inner_tag, self.content)))
        signed = tlv(0x30, core.Integer(self.version).dump(), tlv(0x31, self.digest), encap,
                     tlv(0xA0, *sorted(certificate_der(c) for c in self.chain)),
                     tlv(0x31, signer))
        return tlv(0x30, core.ObjectIdentifier(SIGNED_DATA).dump(), tlv(0xA0, signed))


class Stamp(Signed):
    """An RFC 3161 time stamp on a signature, by a time-stamp authority."""

    def __init__(self, token, signature_value):
        super().__init__(token, TST_INFO, 0x04, 3, "its time stamp")
        usage = self.chain[0].extended_key_usage_value
        if usage is None or "time_stamping" not in usage.native:
            raise Refused("its time stamp's signer is no time-stamp authority")
        imprint = self.parsed.parsed["message_imprint"]
        name = imprint["hash_algorithm"]["algorithm"].native
        if name not in ("sha1", "sha256", "sha384", "sha512") or \
                imprint["hashed_message"].native != hashlib.new(name, signature_value).digest():
            raise Refused("its time stamp was made for another signature")
        self.time = self.parsed.parsed["gen_time"].native


class Signature(Signed):
    """One Authenticode signature: its signer, its chain, what it signs, and its time stamp."""

    def __init__(self, der):
        try:
            super().__init__(der, INDIRECT_DATA, 0x30, 1, "its signature")
            certificate, unsigned = self.chain[0], self.info["unsigned_attrs"]
            usage = certificate.key_usage_value
            if usage is not None and "digital_signature" not in usage.native:
                raise Refused("its signer's certificate does not allow digital signatures")
            if certificate.ca:
                raise Refused("its signer's certificate is a certificate authority's, not one "
                              "for signing code")
            usage = certificate.extended_key_usage_value
            if usage is not None and "code_signing" not in usage.native:
                raise Refused("its signer's certificate is not one for signing code")
            self.algorithm = self.parsed["message_digest"]["digest_algorithm"]["algorithm"].native
            if self.algorithm not in ("sha256", "sha384", "sha512"):
                raise Refused(f"it digests the program with {self.algorithm}, which a release "
                              "does not use")
            self.program_digest = self.parsed["message_digest"]["digest"].native
            if not isinstance(unsigned, asn1()[1].Void) and not unsigned.contents:
                raise Refused("it carries an empty set of unsigned attributes")
            kinds = [attribute["type"].dotted for attribute in unsigned or []]
        except UNREADABLE as error:
            raise Refused(f"its signature cannot be read: {reason(error)}") from None
        if NESTED_SIGNATURE in kinds:
            raise Refused("it carries a nested signature; a release is signed by exactly one "
                          "signer")
        if kinds not in ([], [TIME_STAMP]):
            raise Refused("it carries unsigned attributes other than one RFC 3161 time stamp")
        self.stamp = None
        try:
            for value in unsigned[0]["values"] if kinds else []:
                if self.stamp:
                    raise Refused("it carries more than one time stamp")
                self.stamp = Stamp(value.dump(), self.value)
        except UNREADABLE as error:
            raise Refused(f"its time stamp cannot be read as one: {reason(error)}") from None
        self.fingerprint, self.subject = fingerprint(certificate), subject(certificate)

    def verify(self, work, authorities):
        """Every signature in it verifies, and it is the one form its parts give."""
        super().verify(work, authorities)
        unsigned = b""
        if self.stamp:
            self.stamp.verify(work, authorities)
            unsigned = tlv(0xA1, tlv(0x30, asn1()[1].ObjectIdentifier(TIME_STAMP).dump(),
                                     tlv(0x31, self.stamp.rebuilt())))
        rebuilt = self.rebuilt(unsigned)
        if rebuilt != self.der:
            at = next((i for i, (a, b) in enumerate(zip(rebuilt, self.der)) if a != b),
                      min(len(rebuilt), len(self.der)))
            raise Refused("its signature carries bytes that no key it names made: from byte "
                          f"{at} on it is not the one form its signed parts give")

    def leads_to(self, authority, work):
        """Why its chains lead to no authority in that file, now or when it was stamped; None."""
        when = ["-attime", str(int(self.stamp.time.timestamp()))] if self.stamp else []
        for chain, purpose in [(self.chain, [])] + ([(self.stamp.chain, ["-purpose",
                                                                         "timestampsign"])]
                                                    if self.stamp else []):
            pems = [asn1()[2].armor("CERTIFICATE", c.dump()) for c in chain]
            argv = ["openssl", "verify", "-no-CApath", "-no-CAstore", "-CAfile", authority, *when,
                    *purpose, "-untrusted", write_scratch(work, "chain.pem", b"".join(pems))]
            ran = tools.run(argv + [write_scratch(work, "leaf.pem", pems[0])], cwd=work)
            if ran.code not in (0, 2):
                raise Failure(f"openssl verify failed: {ran.reason}")
            if ran.code == 2:  # openssl's reason, as "certificate has expired"
                return next((line.split("lookup: ", 1)[1] for line in ran.said.splitlines()
                             if "depth lookup: " in line), ran.reason)
        return None

    def describe(self):
        # The fingerprint first, before any text the certificate's maker chose.
        return f"signed by the certificate SHA-256 {self.fingerprint}, issued to {self.subject}"


def read_signature(program, what):
    """The signature a program carries, read: None when it has none."""
    try:
        der = signature_der(program)
        return None if der is None else Signature(der)
    except Refused as refusal:
        raise Failure(f"{what}: {refusal}") from None


def checked(signature, work, authorities, what):
    try:
        signature.verify(work, authorities)
    except Refused as refusal:
        raise Failure(f"{what}: {refusal}") from None


def one_signature(data, path):
    """A detached signature: one PKCS#7 signature, in DER or in PEM as signing writes it; only."""
    pem, text = asn1()[2], data.replace(b"\r\n", b"\n")
    try:
        if pem.detect(text):
            label, headers, data = pem.unarmor(text)
            if label != "PKCS7" or headers or pem.armor("PKCS7", data) != text:
                raise ValueError("not PEM")
    except ValueError:
        raise Failure(f"'{path}' is not one PKCS#7 signature in PEM, and nothing else") from None
    try:
        asn1()[0].ContentInfo.load(data, strict=True)
        return Signature(data)
    except ValueError:
        raise Failure(f"'{path}' is not one PKCS#7 signature, in PEM or DER, and nothing else") \
            from None
    except Refused as refusal:
        raise Failure(f"'{path}': {refusal}") from None
