#pragma once

// The credential key inventory: which device credential key the current
// installation has, in which state, with its public key as the key store
// holds it. Everything here only reads the journal document and the key
// store; running the reconciliation first is the caller's step.
//
// Failures are journal outcomes: a record that breaks the key lifecycle's
// rules is conflict; a key-store key that is missing or whose public key does
// not hash to the recorded digest is unavailable; a key store failure is the
// store's outcome.

#include "journal/clock_random.h"
#include "journal/cng_keys.h"
#include "journal/outcome.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::credentials {

using journal::CredentialKeyStore;
using journal::JournalResult;

// Lets the reconciliation finish pending key work (it may commit), then
// answers the inventory of the journal it left; the inventory itself commits
// nothing and reads no time.
JournalResult<json::JsonValue> build_credential_key_inventory(journal::KeyLifecycleState& state,
                                                              const journal::Clock& clock);

// The inventory answer ("credential_key_inventory") of the document's current
// installation; the record may be any journal record, this checks what it reads.
JournalResult<json::JsonValue> read_credential_key_inventory(const json::JsonValue& document,
                                                             CredentialKeyStore& keys);

// The entries of one key record ("credential_key", "credential_key_pending").
JournalResult<json::JsonValue> build_active_key_entry(CredentialKeyStore& keys,
                                                      const json::JsonValue& key_record);
JournalResult<json::JsonValue> build_pending_key_entry(CredentialKeyStore& keys,
                                                       const json::JsonValue& key_record);

// Adds `public_key` (the store's SubjectPublicKeyInfo DER, unpadded
// base64url) and `public_key_sha256` once the store's key hashes to the
// record's digest.
JournalResult<void> attach_verified_public_key(json::JsonObject& entry, CredentialKeyStore& keys,
                                               const json::JsonValue& key_record);

// The record checks of the entry builders; each failure is conflict.
JournalResult<void> check_key_algorithm(const json::JsonValue& key_record);
JournalResult<void> copy_required_text(json::JsonObject& entry, const json::JsonValue& key_record,
                                       std::string_view name);
// account_device_binding_id, installation_lineage_id, previous_key_id.
JournalResult<void> copy_key_lineage_links(json::JsonObject& entry,
                                           const json::JsonValue& key_record);

}  // namespace tessaryn::credentials
