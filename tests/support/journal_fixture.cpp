/*
 * Builds the journal documents that tests start from: one fixed slot text is parsed once, its
 * computed digests are filled in, and each caller gets a copy to edit. Edits follow a path and
 * make missing objects on the way, while removing something absent is a fault. After an edit to
 * hashed content the digests have to be refreshed first and the next slot linked afterwards,
 * because the link is a digest of the whole previous slot. Further helpers check a slot against
 * the journal contract, build single records and messages, and wrap a state as a journal.
 */
#include "journal_fixture.h"

#include "journal/protected_journal.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "journal/semantics/journal_semantics.h"
#include "json/canonical.h"
#include "json/reader.h"

namespace tessaryn::testing {

namespace {

using json::JsonValue;

// Digests that nothing recomputes are fixed 43-character texts; the computed
// ones start as "x" and are filled in by refresh_digests.
constexpr std::string_view kBaselineText = R"json({
  "schema_version": 1,
  "signature_algorithm": "ECDSA-P256-SHA256-P1363",
  "signature": "ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss",
  "journal_record": {
    "schema": "tessaryn.windows-protected-journal-record",
    "schema_version": 1,
    "journal_id": "jnl_AAAAAAAAAAAAAAAAAAAAAA",
    "record_kind": "chained",
    "sequence": 5,
    "previous_record_digest": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
    "journal_public_key_sha256": "jjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj",
    "current_installation_id": "ins_CurrentInstallation000",
    "written_at": "2026-01-01T00:00:00Z",
    "profile_keyset_floor": {
      "state": "present",
      "keyset_version": 3,
      "profile_keyset_digest": "x",
      "profile_keyset": {
        "schema_version": 1,
        "signed_transcript": {
          "payload": {
            "schema": "tessaryn.profile-signing-keyset",
            "schema_version": 1,
            "keyset_version": 3,
            "issued_at": "2026-01-01T00:00:00Z",
            "refresh_after": "2026-01-15T00:00:00Z",
            "expires_at": "2026-02-01T00:00:00Z",
            "keys": [{
              "key_id": "psk_AAAAAAAAAAAAAAAAAAAAAA",
              "algorithm": "Ed25519",
              "public_key": "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk",
              "activate_at": "2025-12-01T00:00:00Z",
              "retire_at": "2026-06-01T00:00:00Z",
              "state": "active"
            }]
          },
          "signature_algorithm": "Ed25519",
          "root_signing_key_id": "prk_AAAAAAAAAAAAAAAAAAAAAA"
        },
        "signature": "ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss"
      }
    },
    "credential_floors": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|member=mem_AAAAAAAAAAAAAAAAAAAAAA": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "member_id": "mem_AAAAAAAAAAAAAAAAAAAAAA",
        "credential_generation": 2,
        "envelope_revision": 1,
        "envelope_digest": "ddddddddddddddddddddddddddddddddddddddddddd"
      }
    },
    "manifest_floors": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|connection=con_AAAAAAAAAAAAAAAAAAAAAA": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "connection_id": "con_AAAAAAAAAAAAAAAAAAAAAA",
        "manifest_version": 1,
        "manifest_digest": "ddddddddddddddddddddddddddddddddddddddddddd"
      }
    },
    "routing_floors": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|catalog=cat_AAAAAAAAAAAAAAAAAAAAAA": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "catalog_id": "cat_AAAAAAAAAAAAAAAAAAAAAA",
        "routing_version": 1,
        "routing_digest": "ddddddddddddddddddddddddddddddddddddddddddd"
      }
    },
    "bundle_floors": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|installation=ins_CurrentInstallation000": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "bundle_id": "bnd_AAAAAAAAAAAAAAAAAAAAAA",
        "bundle_revision": 4,
        "bundle_payload_digest": "ppppppppppppppppppppppppppppppppppppppppppp",
        "bundle_digest": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
      }
    },
    "credential_inventory": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|member=mem_AAAAAAAAAAAAAAAAAAAAAA": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "member_id": "mem_AAAAAAAAAAAAAAAAAAAAAA",
        "first_bundle_revision": 1,
        "admission_bundle_digest": "ddddddddddddddddddddddddddddddddddddddddddd"
      }
    },
    "manifest_inventory": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|connection=con_AAAAAAAAAAAAAAAAAAAAAA": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "connection_id": "con_AAAAAAAAAAAAAAAAAAAAAA",
        "first_bundle_revision": 1,
        "admission_bundle_digest": "ddddddddddddddddddddddddddddddddddddddddddd"
      }
    },
    "routing_inventory": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|catalog=cat_AAAAAAAAAAAAAAAAAAAAAA": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "catalog_id": "cat_AAAAAAAAAAAAAAAAAAAAAA",
        "first_bundle_revision": 1,
        "admission_bundle_digest": "ddddddddddddddddddddddddddddddddddddddddddd"
      }
    },
    "installation_records": {
      "device=device-1|installation=ins_RetiredInstallation000": {
        "device_id": "device-1",
        "installation_id": "ins_RetiredInstallation000",
        "state": "retired",
        "origin": "fresh",
        "installation_epoch": 1,
        "installation_lineage_digest": "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "minimum_delivery_mode": "legacy_plaintext",
        "account_device_binding_id": "adb_RetiredBinding00000000",
        "key_id": "key_RetiredKey000000000000",
        "retirement_transition_id": "trs_ResetTransition0000000",
        "retirement_receipt_digest": "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR",
        "replacement_installation_id": "ins_CurrentInstallation000",
        "delivery_mode_at_retirement": "legacy_plaintext"
      },
      "device=device-1|installation=ins_CurrentInstallation000": {
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "state": "current_bound",
        "origin": "reset",
        "installation_epoch": 2,
        "installation_lineage_digest": "x",
        "registration_receipt_digest": "x",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "minimum_delivery_mode": "legacy_plaintext",
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "key_id": "key_AAAAAAAAAAAAAAAAAAAAAA",
        "lineage_predecessor_installation_id": "ins_RetiredInstallation000",
        "lineage_predecessor_digest": "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL",
        "lineage_reset_transition_id": "trs_ResetTransition0000000",
        "lineage_reset_receipt_digest": "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRRR",
        "lineage_delivery_mode_at_reset": "legacy_plaintext"
      }
    },
    "key_records": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|installation=ins_CurrentInstallation000|key=key_AAAAAAAAAAAAAAAAAAAAAA": {
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "provider_key_name": "Tessaryn.Phase9.Credential.PPPPPPPPPPPPPPPPPPPPPP",
        "algorithm": "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm",
        "key_id": "key_AAAAAAAAAAAAAAAAAAAAAA",
        "public_key_sha256": "ddddddddddddddddddddddddddddddddddddddddddd",
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "state": "active"
      }
    },
    "delivery_records": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|installation=ins_CurrentInstallation000": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "delivery_mode": "envelope_prepared",
        "transition_id": "trs_AAAAAAAAAAAAAAAAAAAAAA",
        "prepare_receipt_digest": "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq"
      }
    },
    "staged_bundles": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|installation=ins_CurrentInstallation000|transition=trs_AAAAAAAAAAAAAAAAAAAAAA": {
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "transition_id": "trs_AAAAAAAAAAAAAAAAAAAAAA",
        "bundle_id": "bnd_AAAAAAAAAAAAAAAAAAAAAA",
        "bundle_revision": 4,
        "bundle_payload_digest": "ppppppppppppppppppppppppppppppppppppppppppp",
        "bundle_digest": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "prepare_receipt_digest": "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq",
        "expires_at": "2026-01-01T00:15:00Z"
      }
    },
    "credential_target_envelope_floors": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|installation=ins_CurrentInstallation000": {
        "schema_version": 1,
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "credential_target_account_subject_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "recipient_key_id": "key_AAAAAAAAAAAAAAAAAAAAAA",
        "algorithm": "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm",
        "allowed_platform": "windows",
        "credential_target_plan_digest": "ttttttttttttttttttttttttttttttttttttttttttt",
        "target_generations_digest": "x",
        "target_generations": [
          {
            "target_id": "ctg_AAAAAAAAAAAAAAAAAAAAAA",
            "target_kind": "ssh_password",
            "credential_contract_id": "ssh-password-v2",
            "generation_id": "gen_AAAAAAAAAAAAAAAAAAAAAA",
            "generation_revision": 1
          },
          {
            "target_id": "ctg_BBBBBBBBBBBBBBBBBBBBBB",
            "target_kind": "socks5_user_pass",
            "credential_contract_id": "socks5-user-pass-v2",
            "generation_id": "gen_BBBBBBBBBBBBBBBBBBBBBB",
            "generation_revision": 3
          }
        ],
        "envelope_id": "env_AAAAAAAAAAAAAAAAAAAAAA",
        "envelope_digest": "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv",
        "issued_at": "2026-01-01T00:00:00Z",
        "refresh_after": "2026-01-02T00:00:00Z",
        "expires_at": "2026-02-01T00:00:00Z",
        "offline_grace_until": "2026-02-08T00:00:00Z"
      }
    },
    "managed_online_freshness_completions": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|installation=ins_CurrentInstallation000": {
        "schema_version": 1,
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "request_id": "pfr_AAAAAAAAAAAAAAAAAAAAAA",
        "request_nonce": "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
        "request_authority_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "bundle_id": "bnd_AAAAAAAAAAAAAAAAAAAAAA",
        "bundle_revision": 4,
        "bundle_digest": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "freshness_proof_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "freshness_proof_issued_at": "2026-01-01T00:00:00Z",
        "freshness_proof_expires_at": "2026-01-01T00:01:00Z",
        "completed_at": "2026-01-01T00:00:30Z"
      }
    },
    "credential_target_delivery_anchors": {
      "binding=adb_AAAAAAAAAAAAAAAAAAAAAA|device=device-1|installation=ins_CurrentInstallation000": {
        "schema_version": 1,
        "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
        "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "authority_state": "prepared",
        "bundle_id": "bnd_AAAAAAAAAAAAAAAAAAAAAA",
        "bundle_revision": 4,
        "bundle_payload_digest": "ppppppppppppppppppppppppppppppppppppppppppp",
        "bundle_digest": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
        "client_capabilities_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "client_capabilities_issued_at": "2026-01-01T00:00:00Z",
        "client_capabilities_verified_until": "2026-01-01T00:15:00Z",
        "client_capabilities_cache_until": "2026-01-02T00:00:00Z",
        "accepted_at": "2026-01-01T00:00:45Z",
        "transition_id": "trs_AAAAAAAAAAAAAAAAAAAAAA",
        "credential_target_envelope_digest": "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv",
        "target_material_digest": "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm",
        "prepare_receipt_digest": "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq",
        "prepare_receipt_expires_at": "2026-01-01T00:15:00Z"
      }
    },
    "rollout_admission_floors": {
      "account=hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh|device=device-1|installation=ins_CurrentInstallation000|stage=enrollment": {
        "schema_version": 1,
        "account_id_hash": "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "requested_kind": "enrollment",
        "installation_observation": {
          "installation_id": "ins_CurrentInstallation000",
          "observed_mode": "not_enrolled",
          "minimum_delivery_mode": "legacy_plaintext"
        },
        "package_identity_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "authority_revision": 4,
        "authority_state_digest": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
        "outcome": "admitted"
      },
      "account=hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh|device=device-1|installation=ins_CurrentInstallation000|stage=prepare": {
        "schema_version": 1,
        "account_id_hash": "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "requested_kind": "prepare",
        "installation_observation": {
          "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
          "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
          "installation_id": "ins_CurrentInstallation000",
          "recipient_key_id": "key_AAAAAAAAAAAAAAAAAAAAAA",
          "observed_mode": "legacy_plaintext",
          "minimum_delivery_mode": "legacy_plaintext"
        },
        "package_identity_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "authority_revision": 6,
        "authority_state_digest": "fffffffffffffffffffffffffffffffffffffffffff",
        "outcome": "not_admitted"
      }
    },
    "rollout_admission_completion_anchors": {
      "account=hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh|device=device-1|installation=ins_CurrentInstallation000|stage=enrollment": {
        "schema_version": 1,
        "account_id_hash": "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "requested_kind": "enrollment",
        "installation_observation": {
          "installation_id": "ins_CurrentInstallation000",
          "observed_mode": "not_enrolled",
          "minimum_delivery_mode": "legacy_plaintext"
        },
        "package_identity_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "authority_revision": 4,
        "authority_state_digest": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
        "outcome": "admitted",
        "admission_id": "rad_AAAAAAAAAAAAAAAAAAAAAA",
        "admission_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "response_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "response_expires_at": "2026-01-01T00:01:00Z",
        "profile_keyset_version": 3,
        "profile_keyset_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "completed_at": "2026-01-01T00:00:00Z"
      },
      "account=hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh|device=device-1|installation=ins_CurrentInstallation000|stage=prepare": {
        "schema_version": 1,
        "account_id_hash": "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh",
        "device_id": "device-1",
        "installation_id": "ins_CurrentInstallation000",
        "requested_kind": "prepare",
        "installation_observation": {
          "account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA",
          "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA",
          "installation_id": "ins_CurrentInstallation000",
          "recipient_key_id": "key_AAAAAAAAAAAAAAAAAAAAAA",
          "observed_mode": "legacy_plaintext",
          "minimum_delivery_mode": "legacy_plaintext"
        },
        "package_identity_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "authority_revision": 6,
        "authority_state_digest": "fffffffffffffffffffffffffffffffffffffffffff",
        "outcome": "not_admitted",
        "not_admitted_code": "ROLLOUT_PREPARE_NOT_ADMITTED",
        "next_poll_after_seconds": 300,
        "response_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "response_expires_at": "2026-01-01T00:01:00Z",
        "profile_keyset_version": 3,
        "profile_keyset_digest": "ddddddddddddddddddddddddddddddddddddddddddd",
        "completed_at": "2026-01-01T00:00:00Z"
      }
    }
  }
})json";

// Reports a mistake in the fixture or in how a test uses it, as an exception and not as a result
// of the code under test. Being noreturn, it lets callers use a value right after the check that
// guards it.
[[noreturn]] void fixture_fault(std::string_view what) {
  throw std::logic_error(fmt::format("journal fixture: {}", what));
}

// Hashes the canonical text of the value, so the digest depends on the content and not on how the
// JSON was laid out in the source. A value that has no canonical form is a fixture fault, never a
// digest of something else.
std::string digest_of(const JsonValue& value) {
  auto canonical = json::canonical_json(value);
  if (!canonical) fixture_fault(canonical.error());
  return json::sha256_base64url(*canonical);
}

// Turns the text into the slot that baseline copies. The edits come before refresh_digests, which
// hashes the records as they stand at that moment.
JsonValue make_baseline() {
  auto parsed = json::parse_strict_json(kBaselineText);
  if (!parsed) fixture_fault(parsed.error());
  JsonValue slot = std::move(*parsed);
  // This is the one "x" that refresh_digests does not fill in: no receipt document exists in the
  // slot to hash, so the digest of a fixed text is used and comes out the same in each run.
  JournalFixture::set(slot,
                      {"journal_record", "installation_records", JournalFixture::kCurrentRecordKey,
                       "registration_receipt_digest"},
                      JsonValue(json::sha256_base64url("registration receipt")));
  JournalFixture::refresh_digests(slot);
  return slot;
}

const JsonValue& baseline_slot() {
  // Built at the first call and not at load time, because make_baseline reads kCurrentRecordKey, a
  // string that is itself set up during static initialization. For the same reason a static
  // initializer in another source file must not ask for the baseline. Parsing and hashing happen
  // once; the value is const, so tests cannot change it for each other.
  static const JsonValue slot = make_baseline();
  return slot;
}

// Gives the key "binding=...|device=...|installation=..." under which the journal's maps file an
// installation's entries. The device is always kDevice; the staged bundle and key record keys
// append one more part to this text.
std::string scope_key(std::string_view binding, std::string_view installation) {
  return fmt::format("binding={}|device={}|installation={}", binding, JournalFixture::kDevice,
                     installation);
}

}  // namespace

// These keys have to match the member names in kBaselineText letter for letter. A key that differs
// is not reported by at or set: they would add a new entry beside the real one, and the test would
// edit the wrong object. This one finds the entry in bundle_floors, delivery_records,
// credential_target_envelope_floors, managed_online_freshness_completions and
// credential_target_delivery_anchors.
const std::string JournalFixture::kScopeKey = scope_key(kBinding, kInstallation);
// Entries of staged_bundles carry the transition as well, so the same installation can have one
// entry for each transition.
const std::string JournalFixture::kStagedKey =
    fmt::format("{}|transition={}", scope_key(kBinding, kInstallation), kTransition);
// Keys of installation_records have no binding part. A record can exist before there is a binding,
// as the one made by fresh_installation_record does, and the retired record names another binding
// than the current one.
const std::string JournalFixture::kCurrentRecordKey =
    fmt::format("device={}|installation={}", kDevice, kInstallation);
// The retired installation that the current record names as its lineage predecessor. Both records
// repeat the same lineage digest, reset transition and receipt digest, so an edit to one side of
// these pairs needs the same edit on the other.
const std::string JournalFixture::kRetiredRecordKey =
    fmt::format("device={}|installation={}", kDevice, kPredecessor);
// Finds the entry in key_records; its key id also appears in the current installation record and
// as the recipient key of the envelope floor.
const std::string JournalFixture::kKeyRecordKey =
    fmt::format("{}|key={}", scope_key(kBinding, kInstallation), kKeyId);
// The member, connection and catalog keys each serve two maps: this one finds an entry in
// credential_floors and in credential_inventory, the next in manifest_floors and
// manifest_inventory, the third in routing_floors and routing_inventory. A test that removes or
// renames an entry in one map should decide what happens to its partner in the other.
const std::string JournalFixture::kMemberKey =
    fmt::format("binding={}|device={}|member=mem_AAAAAAAAAAAAAAAAAAAAAA", kBinding, kDevice);
const std::string JournalFixture::kConnectionKey =
    fmt::format("binding={}|device={}|connection=con_AAAAAAAAAAAAAAAAAAAAAA", kBinding, kDevice);
const std::string JournalFixture::kCatalogKey =
    fmt::format("binding={}|device={}|catalog=cat_AAAAAAAAAAAAAAAAAAAAAA", kBinding, kDevice);
// The two stage keys start with the account hash and not with a binding, since the enrollment
// stage is observed while the installation is not enrolled and has no binding yet. Each finds an
// entry both in rollout_admission_floors and in rollout_admission_completion_anchors.
const std::string JournalFixture::kEnrollmentStageKey = fmt::format(
    "account={}|device={}|installation={}|stage=enrollment", kAccountHash, kDevice, kInstallation);
const std::string JournalFixture::kPrepareStageKey = fmt::format(
    "account={}|device={}|installation={}|stage=prepare", kAccountHash, kDevice, kInstallation);

// Gives each caller a copy of its own, so edits in one test do not show up in the next.
JsonValue JournalFixture::baseline() { return json::clone_json_value(baseline_slot()); }

// Goes through at, so a slot without a journal_record gets an empty one instead of a fault.
JsonValue& JournalFixture::record(JsonValue& slot) { return at(slot, {"journal_record"}); }

// Walks the path one name at a time and returns a reference to the last member, which may be of
// any kind: {"journal_record", "sequence"} on the baseline gives the number 5. Missing names are
// added as empty objects, so {"journal_record", "a", "b"} with no "a" adds both and returns the
// empty "b". An empty path returns the value itself. Because of the adding, this is no way to test
// whether a member exists.
JsonValue& JournalFixture::at(JsonValue& value, std::initializer_list<std::string_view> path) {
  JsonValue* current = &value;
  for (const std::string_view name : path) {
    json::JsonObject* object = current->if_object();
    // Tested before each step down, so a number or string is accepted at the end of a path but not
    // in the middle. Replacing it with an object would hide a mistyped path.
    if (object == nullptr) fixture_fault(fmt::format("{} is reached through a non-object", name));
    JsonValue* next = object->find(name);
    if (next == nullptr) next = &object->insert_or_assign(name, JsonValue(json::JsonObject{}));
    current = next;
  }
  return *current;
}

// Adds the member or replaces it as a whole; nothing is merged with the old value. Parents that
// are missing are made by at. Digests that cover the changed part stay as they were until
// refresh_digests runs.
void JournalFixture::set(JsonValue& value, std::initializer_list<std::string_view> path,
                         JsonValue member) {
  at(value, path) = std::move(member);
}

// Stricter than set: the last name must exist, or the fixture faults. Otherwise a mistyped name
// would leave the document complete, and a test of a missing member would be testing the unchanged
// baseline.
void JournalFixture::erase(JsonValue& value, std::initializer_list<std::string_view> path) {
  // The code below takes path.end() - 1, which needs at least one name.
  if (path.size() == 0) fixture_fault("erase needs a path");
  JsonValue* parent = &value;
  // Stops one name before the end, so parent is the object that holds the member: for
  // {"journal_record", "sequence"} it walks to journal_record and then erases sequence from it.
  // The names go to at singly because an initializer_list cannot be cut to a shorter one.
  for (auto it = path.begin(); it + 1 != path.end(); ++it) parent = &at(*parent, {*it});
  json::JsonObject* object = parent->if_object();
  if (object == nullptr || !object->erase(*(path.end() - 1))) {
    fixture_fault(fmt::format("erase: no member {}", *(path.end() - 1)));
  }
}

// Recomputes the digests that cover other content of the same slot: the profile keyset's, the
// target generations' and the lineage digests of reset installations. Sections that are absent are
// passed over, so it also works on slots a test has cut down. The remaining digests and the
// signatures are left alone. Call it after editing hashed content and before rechain takes the
// digest of this slot. To test a wrong digest, set it after this call, which would otherwise
// overwrite it.
void JournalFixture::refresh_digests(JsonValue& slot) {
  JsonValue& journal_record = record(slot);
  JsonValue* floor = journal_record.as_object().find("profile_keyset_floor");
  // A floor without a keyset has nothing to hash and keeps whatever it holds.
  if (floor != nullptr && floor->find("profile_keyset") != nullptr) {
    set(*floor, {"profile_keyset_digest"}, JsonValue(digest_of(*floor->find("profile_keyset"))));
  }
  if (JsonValue* floors = journal_record.as_object().find("credential_target_envelope_floors")) {
    for (json::JsonMember& entry : floors->as_object()) {
      // The digest covers the target_generations array alone, not the rest of the entry, so
      // changing an envelope id or a date there does not alter it. Changing the order of the
      // targets does, as order is part of a JSON array.
      if (const JsonValue* generations = entry.value.find("target_generations")) {
        entry.value.as_object().insert_or_assign("target_generations_digest",
                                                 JsonValue(digest_of(*generations)));
      }
    }
  }
  if (JsonValue* records = journal_record.as_object().find("installation_records")) {
    for (json::JsonMember& entry : records->as_object()) {
      const JsonValue* origin = entry.value.find("origin");
      // Records of another origin keep the digest they were given. In the baseline the retired
      // record is "fresh", and its fixed digest is repeated as lineage_predecessor_digest in the
      // current record; recomputing it here would make the two differ. The current record is
      // "reset" and gets a computed one.
      if (origin == nullptr || !origin->is_string() || origin->as_string() != "reset") continue;
      // Uses the journal's own function and not digest_of, so the fixture follows the journal's
      // choice of what a lineage digest covers.
      auto digest = journal::compute_installation_lineage_digest(entry.value);
      if (!digest) fixture_fault(digest.error());
      entry.value.as_object().insert_or_assign("installation_lineage_digest", JsonValue(*digest));
    }
  }
}

// Makes the slot that follows previous: the same content, marked as chained whatever kind previous
// was, with the next sequence number and a link back. From the baseline with sequence 5 it gives
// sequence 6. Nothing else changes, so written_at and the signature are still those of previous
// until a test sets them.
JsonValue JournalFixture::successor(const JsonValue& previous) {
  JsonValue next = json::clone_json_value(previous);
  set(next, {"journal_record", "record_kind"}, JsonValue("chained"));
  rechain(previous, next);
  return next;
}

// Links next to previous by sequence number and digest. The digest is taken over the whole slot,
// signature included, so any later edit to previous breaks the link until this is called again. In
// a longer chain, relink from the oldest slot onwards: relinking the second changes its content
// and with it the digest the third must hold. Editing next itself does not disturb its own link.
void JournalFixture::rechain(const JsonValue& previous, JsonValue& next) {
  // Read without a check: previous must be an object whose journal_record holds a numeric
  // sequence.
  const JsonValue* sequence = previous.find("journal_record")->find("sequence");
  set(next, {"journal_record", "sequence"},
      JsonValue::from_u64(sequence->as_number().as_u64() + 1));
  set(next, {"journal_record", "previous_record_digest"}, JsonValue(digest_of(previous)));
}

// Gives a record that names a current installation but lists none the matching entry. It takes the
// inner record, not the whole slot. It does nothing if installation_records is missing, not an
// object or already filled, or if current_installation_id is missing or no string, so calling it
// twice adds one entry and a test's own entries are not overwritten.
void JournalFixture::add_current_installation(json::JsonObject& record) {
  JsonValue* records = record.find("installation_records");
  const JsonValue* pointer = record.find("current_installation_id");
  if (records == nullptr || !records->is_object() || !records->as_object().empty() ||
      pointer == nullptr || !pointer->is_string()) {
    return;
  }
  // Both the map key and the record are made from the same id, so they agree with each other and
  // with current_installation_id. The key has the same form as kCurrentRecordKey, with the
  // record's id in place of the fixed one.
  records->as_object().insert_or_assign(
      fmt::format("device={}|installation={}", kDevice, pointer->as_string()),
      fresh_installation_record(kDevice, pointer->as_string()));
}

// Builds an installation that has not been bound yet: it has no binding, key, lineage id or
// registration receipt, and no predecessor fields, since its origin is not a reset. Its epoch is
// 1, as in the baseline's retired fresh record; the reset record that follows that one has 2.
JsonValue JournalFixture::fresh_installation_record(std::string_view device,
                                                    std::string_view installation_id) {
  json::JsonObject installation;
  installation.insert_or_assign("device_id", JsonValue(device));
  installation.insert_or_assign("installation_id", JsonValue(installation_id));
  installation.insert_or_assign("state", JsonValue("current_unbound"));
  installation.insert_or_assign("origin", JsonValue("fresh"));
  installation.insert_or_assign("installation_epoch", JsonValue::from_u64(1));
  // Derived from the id, so different installations get different digests and the same id gives
  // the same one in each run. As the origin is "fresh", refresh_digests keeps it.
  installation.insert_or_assign("installation_lineage_digest",
                                JsonValue(json::sha256_base64url(installation_id)));
  installation.insert_or_assign("minimum_delivery_mode", JsonValue("legacy_plaintext"));
  return JsonValue(std::move(installation));
}

// Compiled at the first call and shared by later ones, so checking many slots costs one
// compilation.
const schema::Validator& JournalFixture::contract() {
  // The contract exactly as the journal store compiles it at every load.
  static const schema::Validator validator = [] {
    auto compiled = journal::compile_journal_contract();
    if (!compiled) fixture_fault("the journal contract does not compile");
    return std::move(*compiled);
  }();
  return validator;
}

// Returns an empty string for a valid slot and otherwise a readable reason, so a test can compare
// with "" and see the cause when the comparison fails. Just the first error is given, as the
// keyword's location, the place in the slot and the message.
std::string JournalFixture::contract_failure(const JsonValue& slot) {
  const schema::ValidationResult result = contract().validate(slot);
  if (result.valid) return "";
  // Keeps the answer from being empty, which would read as valid, when the validator rejects a
  // slot without listing an error.
  if (result.errors.empty()) return "invalid";
  return fmt::format("{} at {}: {}", result.errors[0].keyword_location,
                     result.errors[0].instance_location, result.errors[0].message);
}

// Makes an enrollment capability message from a fixed text, with the given installation id and
// revision in its outer fields. The signed result inside keeps its own id and revision 7, and the
// digests keep their fixed texts. With revision 9 the outer authority_revision is 9, while the
// payload and its admission still say 7. A test that needs the inner and outer values to agree has
// to set the inner ones too.
JsonValue JournalFixture::enrollment_capability(std::string_view installation_id,
                                                std::uint64_t revision) {
  // If the text did not parse, value() would throw, so a broken literal stops the test here.
  JsonValue value = json::parse_strict_json(
      R"json({"schema_version": 1, "message_type": "rollout_enrollment_capability", "completion_anchor_digest": "ddddddddddddddddddddddddddddddddddddddddddd", "account_id_hash": "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh", "device_id": "device-1", "installation_id": "ins_AAAAAAAAAAAAAAAAAAAAAA", "requested_kind": "enrollment", "admission_id": "rad_AAAAAAAAAAAAAAAAAAAAAA", "admission_digest": "ddddddddddddddddddddddddddddddddddddddddddd", "authority_revision": 7, "authority_state_digest": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "response_digest": "ddddddddddddddddddddddddddddddddddddddddddd", "response_expires_at": "2026-01-01T00:01:00Z", "package_identity": {"platform": "windows", "product_id": "app.tessaryn.desktop", "version": "0.5.40", "artifact_digest": "ddddddddddddddddddddddddddddddddddddddddddd", "signer_digest": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"}, "package_identity_digest": "ddddddddddddddddddddddddddddddddddddddddddd", "signed_result": {"schema_version": 1, "signed_transcript": {"payload": {"schema": "tessaryn.rollout-admission-result", "schema_version": 1, "request_authority": {"schema": "tessaryn.rollout-admission-request-authority", "schema_version": 1, "idempotency_key": "adm-1", "challenge_id": "rac_AAAAAAAAAAAAAAAAAAAAAA", "request_nonce": "rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr", "requested_kind": "enrollment", "device_id": "device-1", "installation_observation": {"installation_id": "ins_AAAAAAAAAAAAAAAAAAAAAA", "observed_mode": "not_enrolled", "minimum_delivery_mode": "legacy_plaintext"}, "package_identity": {"platform": "windows", "product_id": "app.tessaryn.desktop", "version": "0.5.40", "artifact_digest": "ddddddddddddddddddddddddddddddddddddddddddd", "signer_digest": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"}}, "request_authority_digest": "ddddddddddddddddddddddddddddddddddddddddddd", "account_id_hash": "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh", "authority_revision": 7, "authority_state_digest": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "result": "admitted", "admission": {"admission_id": "rad_AAAAAAAAAAAAAAAAAAAAAA", "admission_kind": "enrollment", "state": "active", "authority_revision": 7, "target": {"account_device_binding_id": "adb_AAAAAAAAAAAAAAAAAAAAAA", "installation_lineage_id": "ilg_AAAAAAAAAAAAAAAAAAAAAA", "device_id": "device-1", "installation_id": "ins_AAAAAAAAAAAAAAAAAAAAAA", "package_identity": {"platform": "windows", "product_id": "app.tessaryn.desktop", "version": "0.5.40", "artifact_digest": "ddddddddddddddddddddddddddddddddddddddddddd", "signer_digest": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"}}, "source_mode": "not_enrolled", "target_mode": "key_enrolled", "issued_at": "2026-01-01T00:00:00Z", "expires_at": "2026-01-01T01:00:00Z"}, "issued_at": "2026-01-01T00:00:00Z", "expires_at": "2026-01-01T00:01:00Z"}, "signature_algorithm": "Ed25519", "signing_key_id": "psk_AAAAAAAAAAAAAAAAAAAAAA"}, "signature": "ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss"}})json")
                        .value();
  json::JsonObject& fields = value.as_object();
  fields.insert_or_assign("installation_id", JsonValue(installation_id));
  fields.insert_or_assign("authority_revision", JsonValue::from_u64(revision));
  return value;
}

// Wraps a state as a journal and derives current_digest from current_document, so a test that
// changes the document need not compute the digest, and one it has set is replaced. It is computed
// the same way as digest_of, so it equals the previous_record_digest that rechain writes for a
// successor of the same document. The state is taken by value and the caller's copy is not
// changed.
journal::ProtectedJournal JournalFactory::make(journal::JournalState state) {
  // Without a canonical form there is nothing to hash, and the digest stays as the caller passed
  // it; unlike digest_of, this does not fault.
  if (auto bytes = json::canonical_json(state.current_document))
    state.current_digest = json::sha256_base64url(*bytes);
  return journal::ProtectedJournal(std::move(state));
}

}  // namespace tessaryn::testing
