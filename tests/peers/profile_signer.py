#!/usr/bin/env python3
"""An independent signer of the provider's profile objects (python3-cryptography).

    profile_signer.py ROOT_SEED_FILE NOW_UNIX_SECONDS

Prints {"keyset": ..., "receipt": ...}: a profile signing keyset signed by
the test root (its seed read from ROOT_SEED_FILE), holding one signing key of
its own drawn at random, and a key lifecycle receipt that key signed. Both are
signed over the canonical JSON of their signed transcript (sorted members,
no white space: the canonical form for these values, which hold only texts
of ASCII names and small integers).
"""

import base64
import datetime
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

ROOT_KEY_ID = "prk_TessarynTestProfileRt1"
SIGNING_KEY_ID = "psk_PythonCryptographyKey0"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def stamp(seconds: int) -> str:
    moment = datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def sign(key: Ed25519PrivateKey, transcript) -> str:
    return b64url(key.sign(canonical(transcript)))


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="ascii") as seed_file:
        root = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_file.read().strip()))
    now = int(sys.argv[2])
    signer = Ed25519PrivateKey.generate()
    public = signer.public_key().public_bytes(serialization.Encoding.Raw,
                                              serialization.PublicFormat.Raw)
    keyset_transcript = {
        "payload": {
            "schema": "tessaryn.profile-signing-keyset",
            "schema_version": 1,
            "keyset_version": 7,
            "issued_at": stamp(now - 600),
            "refresh_after": stamp(now + 3600),
            "expires_at": stamp(now + 86400),
            "keys": [{
                "key_id": SIGNING_KEY_ID,
                "algorithm": "Ed25519",
                "public_key": b64url(public),
                "activate_at": stamp(now - 86400),
                "retire_at": stamp(now + 86400),
                "state": "active",
            }],
        },
        "signature_algorithm": "Ed25519",
        "root_signing_key_id": ROOT_KEY_ID,
    }
    keyset = {"schema_version": 1, "signed_transcript": keyset_transcript,
              "signature": sign(root, keyset_transcript)}
    k22 = "PythonCryptographyAAAA"
    receipt_transcript = {
        "payload": {
            "schema": "tessaryn.credential-key-lifecycle-receipt",
            "schema_version": 2,
            "transition_id": "trs_" + k22,
            "operation": "register",
            "state": "active",
            "device_id": "device-py",
            "account_device_binding_id": "adb_" + k22,
            "installation_lineage_id": "ilg_" + k22,
            "installation_id": "ins_" + k22,
            "key_id": "key_" + k22,
            "algorithm": "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm",
            "public_key_sha256": b64url(bytes(32)),
            "issued_at": stamp(now - 60),
        },
        "signature_algorithm": "Ed25519",
        "signing_key_id": SIGNING_KEY_ID,
    }
    receipt = {"schema_version": 1, "signed_transcript": receipt_transcript,
               "signature": sign(signer, receipt_transcript)}
    sys.stdout.write(json.dumps({"keyset": keyset, "receipt": receipt}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
