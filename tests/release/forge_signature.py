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
"""

import sys

from asn1crypto import cms, core, pem, x509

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
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
