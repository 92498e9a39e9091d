#!/usr/bin/env python3
"""Independent check of protected journal slot files.

    journal_slot_check.py KEY_FILE CONTRACTS_DIR SLOT_FILE [SLOT_FILE]

For each slot file: its bytes are exactly the canonical JSON of the document,
the document satisfies the journal contract (JSON Schema 2020-12, formats
annotated), the record names the SHA-256 of the key's SubjectPublicKeyInfo and
carries a valid ECDSA P-256 signature over its canonical bytes, made with the
private key of the key file. Two files must hold adjacent sequences, the higher
naming the digest of the lower file's bytes. Prints "ok <sequence> <sha256 of
the file>" per file, or the first fault and exit code 1.
"""

import base64
import hashlib
import json
import sys
import warnings

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
import jsonschema

CONTRACTS = [
    "common-v1", "common-v2", "profile-keyset-v1", "credential-rollout-authority-v1",
    "connection-manifest-v1", "rollout-admission-wire-v1", "credential-target-plan-v2",
    "credential-target-envelope-v2", "windows-protected-journal-v1",
]


def b64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def canonical(value):
    def utf16_key(item):
        return item[0].encode("utf-16-be")
    if isinstance(value, dict):
        members = sorted(value.items(), key=utf16_key)
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canonical(v)
                              for k, v in members) + "}"
    if isinstance(value, list):
        return "[" + ",".join(canonical(v) for v in value) + "]"
    if value is None or isinstance(value, float):
        raise ValueError("outside the canonical subset")
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        if value < 0 or value >= 2 ** 53:
            raise ValueError("outside the canonical subset")
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def fault(text):
    print(text)
    sys.exit(1)


class SlotChecker:
    """The journal key and contract, loaded once; check() judges one or two slots."""

    def __init__(self, key_file, contracts_dir):
        with open(key_file, "rb") as f:
            key_document = json.load(f)
        private_key = serialization.load_der_private_key(
            base64.b64decode(key_document["private_key"]), password=None)
        if not isinstance(private_key, ec.EllipticCurvePrivateKey):
            raise ValueError("the journal key is no EC key")
        self.public_key = private_key.public_key()
        spki = self.public_key.public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        self.key_digest = b64url(hashlib.sha256(spki).digest())
        store = {}
        for name in CONTRACTS:
            with open(f"{contracts_dir}/{name}.schema.json", "rb") as f:
                schema = json.load(f)
            store[schema["$id"]] = schema
        journal_schema = next(s for k, s in store.items()
                              if k.endswith("/windows-protected-journal-v1.schema.json"))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            resolver = jsonschema.RefResolver.from_schema(journal_schema, store=store)
            self.validator = jsonschema.Draft202012Validator(journal_schema, resolver=resolver)

    def check(self, slots):
        """slots: list of (name, bytes). Returns [(sequence, bytes)] or raises ValueError."""
        checked = []
        for name, data in slots:
            document = json.loads(data.decode("utf-8"))
            if canonical(document).encode("utf-8") != data:
                raise ValueError(f"{name}: not in canonical form")
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                errors = list(self.validator.iter_errors(document))
            if errors:
                raise ValueError(f"{name}: contract: {errors[0].message}")
            record = document["journal_record"]
            if record["journal_public_key_sha256"] != self.key_digest:
                raise ValueError(f"{name}: names another key")
            signature = b64url_decode(document["signature"])
            der = encode_dss_signature(int.from_bytes(signature[:32], "big"),
                                       int.from_bytes(signature[32:], "big"))
            try:
                self.public_key.verify(der, canonical(record).encode("utf-8"),
                                       ec.ECDSA(hashes.SHA256()))
            except Exception:
                raise ValueError(f"{name}: signature does not verify")
            checked.append((record["sequence"], data, record))
        if len(checked) == 2:
            lower, higher = sorted(checked, key=lambda c: c[0])
            if higher[0] != lower[0] + 1:
                raise ValueError("slots are not adjacent")
            if higher[2].get("previous_record_digest") != b64url(hashlib.sha256(lower[1]).digest()):
                raise ValueError("chain digest mismatch")
        return [(sequence, data) for sequence, data, _ in checked]


def main():
    if len(sys.argv) not in (4, 5):
        fault("usage: journal_slot_check.py KEY_FILE CONTRACTS_DIR SLOT_FILE [SLOT_FILE]")
    checker = SlotChecker(sys.argv[1], sys.argv[2])
    slots = []
    for path in sys.argv[3:]:
        with open(path, "rb") as f:
            slots.append((path, f.read()))
    try:
        for sequence, data in checker.check(slots):
            print(f"ok {sequence} {hashlib.sha256(data).hexdigest()}")
    except ValueError as error:
        fault(str(error))


if __name__ == "__main__":
    main()
