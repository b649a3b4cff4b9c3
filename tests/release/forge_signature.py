#!/usr/bin/python3
"""Forges Authenticode signatures for the verifier's checks, each from real ones (DER). Only what
no signature covers is changed, so each still verifies with its signer's key.

  forge_signature.py two-signers FIRST SECOND OUT
      FIRST's signature with SECOND's signer and certificates added after its own.
  forge_signature.py junk-stamp SIGNATURE OUT
      SIGNATURE with 32 KB of junk under the time-stamp attribute's identifier.
  forge_signature.py extra-certificate SIGNATURE CERTIFICATE.pem OUT
      SIGNATURE carrying one more certificate, outside its signer's chain.
  forge_signature.py other-stamp SIGNATURE STAMPED OUT
      SIGNATURE with the time stamp of another, time-stamped signature.
  forge_signature.py empty-unsigned SIGNATURE OUT
      SIGNATURE with an empty set of unsigned attributes.
  forge_signature.py replace-certificate SIGNATURE CERTIFICATE.pem OUT
      SIGNATURE with CERTIFICATE in place of the one of the same subject it carries.
  forge_signature.py junk-parameters FIELD SIGNATURE OUT
      SIGNATURE with 32 KB of junk as the parameters of an algorithm identifier that no signature
      covers: FIELD is digest-algorithms (SignedData's), signer-digest or signer-signature.
  forge_signature.py big-extension SIGNATURE OUT
      SIGNATURE whose authority certificate carries one more extension of 32 KB, which breaks the
      signature its issuer made on it.
  forge_signature.py ecdsa-named SIGNATURE OUT
      SIGNATURE whose signer's RSA signature, and its time stamp's where it has one, are named
      ECDSA with SHA-256: bytes no key made, which openssl dgst would not notice.
  forge_signature.py certificate KIND PKI OUT.pem OUT.key
      A publisher's certificate that the throwaway intermediate of PKI signed, with its key:
      KIND is expired, two-key-usages (the first for key encipherment only) or no-key (a key
      that is no RSA key, and so no key file).
"""

import datetime
import subprocess

import sys

from asn1crypto import cms, core, keys, pem, x509

TIME_STAMP = "1.3.6.1.4.1.311.3.3.1"


class AnyValues(core.SetOf):
    _child_spec = core.Any


class RawAttribute(core.Sequence):
    """An attribute whose values are whatever they are, not what its type says they hold."""
    _fields = [("type", core.ObjectIdentifier), ("values", AnyValues)]


def load(path):
    with open(path, "rb") as stream:
        return cms.ContentInfo.load(stream.read())


def save(info, path):
    with open(path, "wb") as stream:
        stream.write(info.dump())


def unsigned(info, attributes):
    signer = info["content"]["signer_infos"][0]
    signer["unsigned_attrs"] = cms.CMSAttributes(attributes)
    return info


JUNK = core.OctetString(b"\x5a" * 32768)


def with_junk(identifier):
    """The algorithm identifier with junk as its parameters."""
    body = identifier["algorithm"].dump() + JUNK.dump()
    return identifier.__class__.load(core.Sequence(contents=body).dump())


def ecdsa_named(signer):
    signer["signature_algorithm"] = signer["signature_algorithm"].__class__(
        {"algorithm": "sha256_ecdsa"})


def publisher_certificate(kind, pki, out, key):
    """A certificate for the publisher under the throwaway intermediate, made here."""
    now = datetime.datetime.now(datetime.timezone.utc)
    days = (-400, -30) if kind == "expired" else (-1, 300)
    before, after = (now + datetime.timedelta(days=day) for day in days)
    if kind == "no-key":
        # An RSA key's name over 64 bytes that are no RSA key.
        body = bytes.fromhex("300d06092a864886f70d0101010500034100") + b"\x5a" * 64
        public = keys.PublicKeyInfo.load(bytes([0x30, len(body)]) + body)
    else:
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, capture_output=True)
        public = keys.PublicKeyInfo.load(pem.unarmor(subprocess.run(
            ["openssl", "pkey", "-in", key, "-pubout"], check=True, capture_output=True).stdout)[2])
    usages = [{"digital_signature"}] if kind != "two-key-usages" else [{"key_encipherment"},
                                                                     {"digital_signature"}]
    issuer, publisher = (x509.Certificate.load(pem.unarmor(open(f"{pki}/{name}.pem", "rb")
                                                        .read())[2])
                         for name in ("intermediate", "signer"))
    algorithm = {"algorithm": "sha256_rsa", "parameters": core.Null()}
    # The publisher's serial number: a signature that names the publisher names this one too.
    tbs = x509.TbsCertificate({
        "version": "v3", "serial_number": publisher.serial_number, "signature": algorithm,
        "issuer": issuer.subject,
        "validity": {"not_before": x509.Time({"utc_time": before}),
                     "not_after": x509.Time({"utc_time": after})},
        "subject": x509.Name.build({"country_name": "DE", "organization_name":
                                    "QX17 Test Publisher", "common_name": "QX17 Test Publisher"}),
        "subject_public_key_info": public,
        "extensions": [{"extn_id": "basic_constraints", "critical": True,
                        "extn_value": {"ca": False}}] +
                      [{"extn_id": "key_usage", "critical": True, "extn_value": usage}
                       for usage in usages] +
                      [{"extn_id": "extended_key_usage", "critical": False,
                        "extn_value": ["code_signing"]}]})
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", f"{pki}/intermediate.key"],
                               input=tbs.dump(), check=True, capture_output=True).stdout
    with open(out, "wb") as stream:
        stream.write(pem.armor("CERTIFICATE", x509.Certificate(
            {"tbs_certificate": tbs, "signature_algorithm": algorithm,
             "signature_value": signature}).dump()))


def main(argv):
    command, paths = argv[1] if len(argv) > 1 else "", argv[2:]
    if command == "two-signers" and len(paths) == 3:
        first, second = load(paths[0]), load(paths[1])
        signed, other = first["content"], second["content"]
        signed["certificates"] = list(signed["certificates"]) + list(other["certificates"])
        signed["signer_infos"] = list(signed["signer_infos"]) + list(other["signer_infos"])
        save(first, paths[2])
    elif command == "junk-stamp" and len(paths) == 2:
        junk = core.OctetString(b"\x5a" * 32768)
        attribute = cms.CMSAttribute.load(RawAttribute({"type": TIME_STAMP,
                                                        "values": [junk]}).dump())
        save(unsigned(load(paths[0]), [attribute]), paths[1])
    elif command == "extra-certificate" and len(paths) == 3:
        info = load(paths[0])
        with open(paths[1], "rb") as stream:
            _, _, der = pem.unarmor(stream.read())
        signed = info["content"]
        signed["certificates"] = list(signed["certificates"]) + [x509.Certificate.load(der)]
        save(info, paths[2])
    elif command == "empty-unsigned" and len(paths) == 2:
        save(unsigned(load(paths[0]), []), paths[1])
    elif command == "replace-certificate" and len(paths) == 3:
        info = load(paths[0])
        with open(paths[1], "rb") as stream:
            _, _, der = pem.unarmor(stream.read())
        new = x509.Certificate.load(der)
        signed = info["content"]
        signed["certificates"] = [new if c.chosen.subject == new.subject else c
                                  for c in signed["certificates"]]
        save(info, paths[2])
    elif command == "other-stamp" and len(paths) == 3:
        stamped = load(paths[1])["content"]["signer_infos"][0]["unsigned_attrs"]
        save(unsigned(load(paths[0]), list(stamped)), paths[2])
    elif command == "junk-parameters" and len(paths) == 3:
        info = load(paths[1])
        signed = info["content"]
        field = paths[0]
        if field == "digest-algorithms":
            signed["digest_algorithms"] = [with_junk(signed["digest_algorithms"][0])]
        elif field == "signer-digest":
            signer = signed["signer_infos"][0]
            signer["digest_algorithm"] = with_junk(signer["digest_algorithm"])
        elif field == "signer-signature":
            signer = signed["signer_infos"][0]
            signer["signature_algorithm"] = with_junk(signer["signature_algorithm"])
        else:
            sys.exit(__doc__)
        save(info, paths[2])
    elif command == "big-extension" and len(paths) == 2:
        info = load(paths[0])
        signed = info["content"]
        certificates = list(signed["certificates"])
        for choice in certificates:
            certificate = choice.chosen
            if certificate.ca:
                tbs = certificate["tbs_certificate"]
                extensions = list(tbs["extensions"])
                extensions.append(x509.Extension({"extn_id": "1.2.3.4.5.6.7.8",
                                                  "critical": False,
                                                  "extn_value": JUNK.dump()}))
                tbs["extensions"] = extensions
        signed["certificates"] = certificates
        save(info, paths[1])
    elif command == "ecdsa-named" and len(paths) == 2:
        info = load(paths[0])
        signer = info["content"]["signer_infos"][0]
        ecdsa_named(signer)
        for attribute in signer["unsigned_attrs"] or []:
            stamp = attribute["values"][0]
            ecdsa_named(stamp["content"]["signer_infos"][0])
            attribute["values"] = [stamp]
        save(info, paths[1])
    elif command == "certificate" and len(paths) == 4:
        publisher_certificate(*paths)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
