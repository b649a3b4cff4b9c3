"""Authenticode signatures, read with asn1crypto and accepted only in the one form they can be
rebuilt in from what keys cover: the signed content and attributes (the signer's key), the
signature value (verified), each certificate of the signer's chain (verified by the one above it,
the top one by itself or by an authority the caller gives), algorithm identifiers in an encoding
their standards allow, and at most one time stamp rebuilt by the same rule. The carried DER must
be that rebuilt DER, byte for byte, so nothing in it is made by anyone but the keys it names.
openssl does the arithmetic on the very bytes read here, one signature at a time."""

import hashlib

from certificates import (DIGESTS, SIGNATURES, algorithm, asn1, certificate_der, fingerprint,
                          integer, oid, pem_certificate, signed_by, subject, tlv, verified,
                          write_scratch)
from texts import Failure, Refused, first_line
import pe
import tools

SIGNED_DATA = "1.2.840.113549.1.7.2"
INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1"
TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"  # an RFC 3161 time-stamp token


# Signed data -------------------------------------------------------------------------------------

class Signed:
    """A SignedData made by one signer, as a release's signature and its time stamp are."""

    def __init__(self, der, content_type, inner_tag, version, what):
        cms = asn1()[0]
        self.der, self.inner_tag, self.version, self.what = der, inner_tag, version, what
        outer = cms.ContentInfo.load(der, strict=True)
        if outer["content_type"].dotted != SIGNED_DATA:
            raise Refused(f"{what} is no PKCS#7 signed data")
        signed = outer["content"]
        encap = signed["encap_content_info"]
        self.content_type = encap["content_type"].dotted
        if self.content_type != content_type:
            kind = "Authenticode content" if inner_tag == 0x30 else "time-stamp information"
            raise Refused(f"{what} signs no {kind}")
        self.parsed, self.content = encap["content"], encap["content"].contents
        infos = signed["signer_infos"]
        if len(infos) != 1:
            raise Refused(f"{what} has {len(infos)} signers; a release is signed by exactly one")
        self.info = infos[0]
        if signed["crls"].native is not None:
            raise Refused(f"{what} carries revocation lists, which a release's signature does not")
        carried = []
        for choice in signed["certificates"] or []:
            if choice.name != "certificate":
                raise Refused(f"{what} carries a certificate of another kind than X.509")
            carried.append(choice.chosen)
        self.chain = self._chain(carried)
        self.digest, self.hash = algorithm(self.info["digest_algorithm"], DIGESTS,
                                           f"{what}'s digest algorithm")
        self.signature, (hash_name, self.key) = algorithm(
            self.info["signature_algorithm"], SIGNATURES, f"{what}'s signature algorithm")
        if hash_name not in (None, self.hash):
            raise Refused(f"{what} digests with {self.hash} and signs with {hash_name}")
        self._attributes(cms)
        self.value = self.info["signature"].native

    def _chain(self, carried):
        """The signer's certificate and the issuers above it: every certificate carried, once."""
        sid = self.info["sid"]
        if sid.name != "issuer_and_serial_number":
            raise Refused(f"{self.what} names its signer by another means than issuer and serial")
        named = [c for c in carried if c.issuer == sid.chosen["issuer"] and
                 c.serial_number == sid.chosen["serial_number"].native]
        if len(named) != 1:
            raise Refused(f"{self.what} holds no certificate that names its signer" if not named
                          else f"{len(named)} of {self.what}'s certificates name its signer")
        chain = named
        while not chain[-1].self_issued:
            above = [c for c in carried if c.subject == chain[-1].issuer and c not in chain]
            if not above:
                break
            chain.append(above[0])
        for certificate in carried:
            if certificate not in chain:
                raise Refused(f"{self.what} carries a certificate outside its signer's chain: "
                              f"{subject(certificate)}")
        if len(carried) != len(chain):
            raise Refused(f"{self.what} carries a certificate twice")
        return chain

    def _attributes(self, cms):
        """The signed attributes: each kind once, naming the content and its digest."""
        attributes = self.info["signed_attrs"]
        if not isinstance(attributes, cms.CMSAttributes):
            raise Refused(f"{self.what} has no signed attributes")
        self.attributes = attributes.contents
        found = {}
        for attribute in attributes:
            kind = attribute["type"].dotted
            if kind in found or len(attribute["values"]) != 1:
                raise Refused(f"{self.what} has its signed attribute {kind} more than once")
            found[kind] = attribute["values"][0]
        content_type = found.get("1.2.840.113549.1.9.3")
        digest = found.get("1.2.840.113549.1.9.4")
        if content_type is None or content_type.dotted != self.content_type:
            raise Refused(f"{self.what} names another content than it signs")
        if digest is None or digest.native != hashlib.new(self.hash, self.content).digest():
            raise Refused(f"{self.what} carries the digest of another content")

    def verify(self, work, authorities):
        """The signature, every link of the chain, and its top: by itself when self-signed, by a
        certificate of `authorities` otherwise (None where the command has none to judge it by
        and leaves that to the verifier)."""
        if not verified(work, self.chain[0], self.hash, self.value, tlv(0x31, self.attributes)):
            raise Refused(f"{self.what} does not verify with its signer's key")
        for below, above in zip(self.chain, self.chain[1:]):
            if not signed_by(work, below, above):
                raise Refused(f"in {self.what}, the certificate for {subject(below)} is not "
                              f"signed by the one for {subject(above)}")
        top = self.chain[-1]
        if top.self_issued:
            if not signed_by(work, top, top):
                raise Refused(f"in {self.what}, the certificate for {subject(top)} names itself "
                              "as its issuer, and is not signed by itself")
        elif authorities is not None and not any(signed_by(work, top, authority)
                                                 for authority in authorities
                                                 if authority.subject == top.issuer):
            raise Refused("its signer's certificate, or its time stamp's, does not lead to an "
                          f"authority in {authorities.where}" if authorities.where else
                          f"nothing here verifies the certificate for {subject(top)} in "
                          f"{self.what}: give the authority that issued it with --ca")

    def rebuilt(self, unsigned=b""):
        tbs = self.chain[0]["tbs_certificate"]
        signer = tlv(0x30, integer(1), tlv(0x30, tbs["issuer"].dump(), tbs["serial_number"].dump()),
                     self.digest, tlv(0xA0, self.attributes), self.signature,
                     tlv(0x04, self.value), unsigned)
        encap = tlv(0x30, oid(self.content_type), tlv(0xA0, tlv(self.inner_tag, self.content)))
        certificates = sorted(certificate_der(c) for c in self.chain)
        signed = tlv(0x30, integer(self.version), tlv(0x31, self.digest), encap,
                     tlv(0xA0, *certificates), tlv(0x31, signer))
        return tlv(0x30, oid(SIGNED_DATA), tlv(0xA0, signed))


def usage_of(certificate):
    """The purposes a certificate names for its key, or None where it names none."""
    usage = certificate.extended_key_usage_value
    return None if usage is None else set(usage.native)


class Stamp(Signed):
    """An RFC 3161 time stamp on a signature."""

    def __init__(self, token, signature_value):
        super().__init__(token, TST_INFO, 0x04, 3, "its time stamp")
        if "time_stamping" not in (usage_of(self.chain[0]) or ()):
            raise Refused("its time stamp's signer is no time-stamp authority")
        if self.info["unsigned_attrs"].native is not None:
            raise Refused("its time stamp carries unsigned attributes")
        information = self.parsed.parsed
        imprint = information["message_imprint"]
        name = imprint["hash_algorithm"]["algorithm"].native
        if name not in ("sha1", "sha256", "sha384", "sha512"):
            raise Refused(f"its time stamp digests with {name}")
        if imprint["hashed_message"].native != hashlib.new(name, signature_value).digest():
            raise Refused("its time stamp was made for another signature")
        self.time = information["gen_time"].native


class Signature(Signed):
    """One Authenticode signature: its signer, its chain, what it signs, and its time stamp."""

    def __init__(self, der):
        try:
            self._read(der)
        except (ValueError, TypeError, KeyError, AttributeError) as error:
            raise Refused(f"its signature cannot be read: {first_line(error)}") from None

    def _read(self, der):
        super().__init__(der, INDIRECT_DATA, 0x30, 1, "its signature")
        certificate = self.chain[0]
        usage = certificate.key_usage_value
        if usage is not None and "digital_signature" not in usage.native:
            raise Refused("its signer's certificate does not allow digital signatures")
        constraints = certificate.basic_constraints_value
        if constraints is not None and constraints["ca"].native:
            raise Refused("its signer's certificate is a certificate authority's, not one for "
                          "signing code")
        if "code_signing" not in (usage_of(certificate) or {"code_signing"}):
            raise Refused("its signer's certificate is not one for signing code")
        indirect = self.parsed
        self.algorithm = indirect["message_digest"]["digest_algorithm"]["algorithm"].native
        if self.algorithm not in ("sha256", "sha384", "sha512"):
            raise Refused(f"it digests the program with {self.algorithm}, which a release does "
                          "not use")
        self.program_digest = indirect["message_digest"]["digest"].native
        self.stamp = None
        unsigned = self.info["unsigned_attrs"]
        if not isinstance(unsigned, asn1()[1].Void) and not unsigned.contents:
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
                tokens = [value.dump() for value in attribute["values"]]
                if self.stamp or len(tokens) != 1:
                    raise Refused("it carries more than one time stamp")
                self.stamp = Stamp(tokens[0], self.value)
            except (ValueError, TypeError, KeyError, AttributeError) as error:
                raise Refused(f"its time stamp cannot be read as one: {first_line(error)}") \
                    from None
        self.fingerprint = fingerprint(certificate)
        self.subject = subject(certificate)

    def verify(self, work, authorities):
        """Every signature in it verifies, and it is the one form its parts give, byte for
        byte."""
        super().verify(work, authorities)
        unsigned = b""
        if self.stamp:
            self.stamp.verify(work, authorities)
            unsigned = tlv(0xA1, tlv(0x30, oid(TIME_STAMP), tlv(0x31, self.stamp.rebuilt())))
        rebuilt = self.rebuilt(unsigned)
        if rebuilt != self.der:
            at = next((i for i, (a, b) in enumerate(zip(rebuilt, self.der)) if a != b),
                      min(len(rebuilt), len(self.der)))
            raise Refused("its signature carries bytes that no key it names made: from byte "
                          f"{at} on it is not the one form its signed parts give")

    def leads_to(self, authority, work):
        """Whether the signer's chain, and its time stamp's, lead to an authority in that PEM
        file: as Windows judges a signature, now, or when its time stamp says it was made."""
        when = ["-attime", str(int(self.stamp.time.timestamp()))] if self.stamp else []
        chains = [(self.chain, [])]
        if self.stamp:
            chains.append((self.stamp.chain, ["-purpose", "timestampsign"]))
        for chain, purpose in chains:
            argv = ["openssl", "verify", "-no-CApath", "-no-CAstore", "-CAfile", authority,
                    *when, *purpose]
            if len(chain) > 1:
                argv += ["-untrusted", write_scratch(work, "chain.pem", b"".join(
                    pem_certificate(c) for c in chain[1:]))]
            ran = tools.run(argv + [write_scratch(work, "leaf.pem", pem_certificate(chain[0]))],
                            cwd=work)
            if ran.code == 2:
                return False
            if ran.code != 0:
                raise Failure(f"openssl verify failed: {ran.reason()}")
        return True

    def describe(self):
        # The fingerprint first, before any text the certificate's maker chose.
        return f"signed by the certificate SHA-256 {self.fingerprint}, issued to {self.subject}"


def read_signature(program, what):
    """The signature a program carries, read: None when it has none."""
    try:
        der = pe.signature_der(program)
        return None if der is None else Signature(der)
    except Refused as refusal:
        raise Failure(f"{what}: {refusal}") from None


def checked(signature, work, authorities, what):
    try:
        signature.verify(work, authorities)
    except Refused as refusal:
        raise Failure(f"{what}: {refusal}") from None


def one_signature(data, path):
    """A detached signature file: one PKCS#7 signature, in DER or in PEM as this program writes
    it (its lines may end in CR LF), and nothing else."""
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
