#!/usr/bin/env python3
"""An independent minter of one profiles online response (python3-cryptography).

    target_response_minter.py ROOT_SEED_FILE NOW_UNIX_SECONDS RECIPIENT_SPKI_DER SCOPE_JSON

Prints the canonical JSON text of a profiles online response for the scope
(SCOPE_JSON: account_device_binding_id, installation_lineage_id, device_id,
installation_id, key_id, account_subject): a prepared managed target bundle
with its prepare receipt and a credential-target envelope sealed to the
recipient key (RSA-OAEP-3072 SHA-256/MGF1-SHA-256 key transport, AES-256-GCM
over the canonical protected header), under a profile signing keyset of one
fresh key signed by the test root, and a freshness proof of 60 s for the
request pfr_PythonRequestPythonRe0. Every signature is Ed25519 over the
canonical JSON of the signed transcript: sorted members, no white space (the
canonical form for these values, which hold only ASCII texts and small
integers).
"""

import base64
import datetime
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT_KEY_ID = "prk_TessarynTestProfileRt1"
SIGNING_KEY_ID = "psk_PythonMinterSigningKe0"
REQUEST = {
    "request_id": "pfr_PythonRequestPythonRe0",
    "request_nonce": "N" * 43,
    "request_authority_digest": "D" * 43,
}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def canonical(value) -> bytes:
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def digest(value) -> str:
    return b64url(hashlib.sha256(canonical(value)).digest())


def stamp(seconds: int) -> str:
    moment = datetime.datetime.fromtimestamp(seconds, tz=datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def signed(key: Ed25519PrivateKey, transcript, schema_version: int):
    transcript = dict(transcript, signature_algorithm="Ed25519", signing_key_id=SIGNING_KEY_ID)
    return {"schema_version": schema_version, "signed_transcript": transcript,
            "signature": b64url(key.sign(canonical(transcript)))}


def main() -> int:
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="ascii") as seed_file:
        root = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_file.read().strip()))
    now = int(sys.argv[2])
    with open(sys.argv[3], "rb") as spki_file:
        recipient = serialization.load_der_public_key(spki_file.read())
    scope = json.loads(sys.argv[4])
    ids = {name: scope[name] for name in
           ("account_device_binding_id", "installation_lineage_id", "device_id", "installation_id")}

    signer = Ed25519PrivateKey.generate()
    public = signer.public_key().public_bytes(serialization.Encoding.Raw,
                                              serialization.PublicFormat.Raw)
    keyset_transcript = {
        "payload": {
            "schema": "tessaryn.profile-signing-keyset", "schema_version": 1,
            "keyset_version": 4, "issued_at": stamp(now - 600),
            "refresh_after": stamp(now + 3600), "expires_at": stamp(now + 86400),
            "keys": [{"key_id": SIGNING_KEY_ID, "algorithm": "Ed25519",
                      "public_key": b64url(public), "activate_at": stamp(now - 86400),
                      "retire_at": stamp(now + 86400), "state": "active"}],
        },
        "signature_algorithm": "Ed25519",
        "root_signing_key_id": ROOT_KEY_ID,
    }
    keyset = {"schema_version": 1, "signed_transcript": keyset_transcript,
              "signature": b64url(root.sign(canonical(keyset_transcript)))}

    target = "ctg_PythonTargetPythonTar0"
    plan = {
        "schema": "tessaryn.credential-target-plan", "schema_version": 2,
        "account_subject": scope["account_subject"],
        "targets": [{
            "target_id": target, "target_kind": "naive_basic_auth",
            "target_instance": "eu-1/naive/python",
            "credential_contract_id": "naive-basic-auth-v2",
            "legacy_principal": scope["account_subject"],
            "lifecycle": {"implementation_id": "naive_basic",
                          "stages": ["materialize", "configure", "reload", "readiness",
                                     "promote", "revoke_previous", "repair_or_rollback"]},
        }],
        "profiles": [{"profile_id": "python-profile", "profile_label": "Python",
                      "transport_metadata": "naive",
                      "targets": [{"credential_role": "frontend_auth", "target_id": target}]}],
    }
    protected = {
        "schema": "tessaryn.credential-target-envelope.protected", "schema_version": 2,
        "algorithm": "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm",
        "envelope_id": "env_PythonEnvelopePythonE0", "recipient_key_id": scope["key_id"],
        "account_subject": scope["account_subject"], "device_id": ids["device_id"],
        "installation_id": ids["installation_id"],
        "credential_target_plan": plan, "credential_target_plan_digest": digest(plan),
        "target_generations": [{"target_id": target, "target_kind": "naive_basic_auth",
                                "credential_contract_id": "naive-basic-auth-v2",
                                "generation_id": "gen_PythonGenerationPytho0",
                                "generation_revision": 1}],
        "issued_at": stamp(now), "refresh_after": stamp(now + 43200),
        "expires_at": stamp(now + 86400), "offline_grace_until": stamp(now + 259200),
        "use_constraints": {"connect_only": True, "allowed_platforms": ["windows"]},
    }
    secret = {
        "schema": "tessaryn.credential-target-envelope.secret-payload", "schema_version": 2,
        "credential_target_plan_digest": digest(plan),
        "materials": [{"schema_version": 2, "target_id": target,
                       "target_kind": "naive_basic_auth",
                       "username": "python-user", "password": "python-password"}],
        "profile_connections": [{
            "profile_id": "python-profile", "support_state": "supported",
            "graph": {
                "graph_id": "tgr_ysNYzIiS9Tj0IkbCWCTNRA", "graph_version": 1,
                "execution_variant_id": "naive.default.v2", "edges": [],
                "final_output": "local_socks5",
                "nodes": [{"node_id": "naive", "transport_id": "naive", "contract_version": 1,
                           "input": "direct", "output": "local_socks5",
                           "spec_contract_id": "naive-spec-v1", "spec_contract_version": 1,
                           "spec": {"host": "python.example.test", "port": 443,
                                    "tls_server_name": "python.example.test"},
                           "credential_refs": [{"credential_role": "frontend_auth",
                                                "target_id": target}]}],
            },
        }],
    }
    content_key = AESGCM.generate_key(bit_length=256)
    nonce = os.urandom(12)
    sealed = AESGCM(content_key).encrypt(nonce, canonical(secret), canonical(protected))
    wrapped = recipient.encrypt(content_key, padding.OAEP(
        mgf=padding.MGF1(algorithm=hashes.SHA256()), algorithm=hashes.SHA256(), label=None))
    envelope = signed(signer, {
        "protected": protected, "encrypted_key": b64url(wrapped), "nonce": b64url(nonce),
        "ciphertext": b64url(sealed[:-16]), "tag": b64url(sealed[-16:]),
    }, 2)

    bundle_id = "bnd_PythonBundlePythonBun0"
    transition = "trs_PythonTransitionPytho0"
    payload = dict(ids, **{
        "schema": "tessaryn.profiles-v2-bundle", "schema_version": 1,
        "bundle_id": bundle_id, "bundle_revision": 1,
        "delivery_mode": "envelope_prepared", "minimum_delivery_mode": "legacy_plaintext",
        "server_time": stamp(now), "transition_id": transition,
        "client_capabilities": {
            "version": 1, "role": "standard", "issued_at": stamp(now),
            "verified_until": stamp(now + 900), "cache_until": stamp(now + 86400),
            "quorvel": False, "create_local_profiles": False, "edit_local_profiles": False,
            "edit_managed_routing": False, "view_managed_secrets": False,
            "edit_managed_connection": False, "manage_external_subscriptions": False},
        "profile_keyset": keyset, "credential_target_only": True,
        "credential_target_account_subject": scope["account_subject"],
        "credential_target_envelope": envelope,
        "subscription": {"state": "active", "managed_access": True},
    })
    receipt = signed(signer, {"payload": {
        "schema": "tessaryn.managed-delivery-prepare-receipt", "schema_version": 1,
        "idempotency_key": "python-prepare", "transition_id": transition,
        "device_id": ids["device_id"], "previous_mode": "legacy_plaintext",
        "prepared_mode": "envelope_prepared", "prepared_bundle_id": bundle_id,
        "prepared_bundle_digest": digest(payload),
        "prepared_at": stamp(now), "expires_at": stamp(now + 900)}}, 1)
    bundle = signed(signer, {"payload": payload, "delivery_receipt": receipt}, 2)
    proof = signed(signer, {"payload": dict(ids, **REQUEST, **{
        "schema": "tessaryn.profiles-v2-online-freshness", "schema_version": 1,
        "bundle_id": bundle_id, "bundle_revision": 1, "bundle_digest": digest(bundle),
        "issued_at": stamp(now), "expires_at": stamp(now + 60)})}, 1)
    response = {"schema_version": 1, "message_type": "profiles_v2_response",
                "bundle": bundle, "freshness_proof": proof}
    sys.stdout.write(canonical(response).decode())
    return 0


if __name__ == "__main__":
    sys.exit(main())
