/*
 * Answers which key the journal's current installation holds as active and which as pending, in
 * one JSON object. A call either reconciles unfinished key work first or starts from a given
 * document; both ways meet in one scan that picks at most one record for each of the two slots and
 * then chooses among four answers: absent, pending only, active only, or both. The entry builders
 * copy named members into a fresh object and ask the key store for the public key, so an entry
 * needs the record and the store to agree. No state is kept between calls, and a failed step
 * returns its outcome instead of a partial answer.
 */
#include "credentials/key_inventory.h"

#include <array>
#include <optional>
#include <string_view>

#include "admission/admission_values.h"
#include "credentials/key_states.h"
#include "credentials/reconciliation.h"
#include "crypto/base64.h"
#include "crypto/sha.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {

namespace {

using admission::put_text;
using journal::conflict;
using journal::JournalCommitOutcome;
using journal::unavailable;
using journal::semantics::member_is;
using journal::semantics::text_of;
using json::JsonObject;
using json::JsonValue;

// An active key is a finished key: nothing of a pending or deleted one may
// be left on its record.
constexpr std::array<std::string_view, 7> kForeignToActiveKey = {"pending_key_handle",
                                                                 "previous_key_id",
                                                                 "purpose",
                                                                 "delete_scope",
                                                                 "delete_transition_id",
                                                                 "delete_receipt_digest",
                                                                 "replacement_installation_id"};

// Only the presence of the member counts; its value is not looked at.
JournalResult<void> require_absent(const JsonValue& key_record, std::string_view name) {
  if (key_record.find(name) != nullptr) return conflict();
  return {};
}

// Copies `enrollment_capability`, null when the record has none.
void copy_enrollment_capability(JsonObject& entry, const JsonValue& key_record) {
  // The member is written either way, so a reader of the entry finds it even when the record has
  // no capability.
  const JsonValue* capability = key_record.find("enrollment_capability");
  entry.insert_or_assign("enrollment_capability",
                         capability != nullptr ? json::clone_json_value(*capability) : JsonValue());
}

// The members of the pending entry that its purpose and state call for.
JournalResult<void> copy_pending_members(JsonObject& entry, const JsonValue& key_record,
                                         std::string_view purpose_name, std::string_view state) {
  // The purpose's table row decides two things: the one state besides pending_proof that the
  // record may be in, and whether the key continues an earlier key's lineage. An unknown purpose
  // has no row and is a conflict.
  const std::optional<KeyPurposeRow> purpose = find_key_purpose(purpose_name);
  if (!purpose) return conflict();
  const bool proof = state == "pending_proof";
  if (!proof && state != purpose->waiting_state) return conflict();
  // Purposes with lineage links need all three links in both states, and these entries carry no
  // enrollment_capability. The key_id must be there in pending_proof and must be missing in the
  // waiting state.
  if (purpose->carries_lineage_links) {
    TRY(copy_key_lineage_links(entry, key_record));
    if (proof) return copy_required_text(entry, key_record, "key_id");
    return require_absent(key_record, "key_id");
  }
  copy_enrollment_capability(entry, key_record);
  if (proof) {
    TRY(copy_required_text(entry, key_record, "account_device_binding_id"));
    TRY(copy_required_text(entry, key_record, "installation_lineage_id"));
    TRY(copy_required_text(entry, key_record, "key_id"));
    return require_absent(key_record, "previous_key_id");
  }
  // In the waiting state no binding, lineage or key id may be on the record yet, so finding one
  // means the state and the members disagree.
  for (const std::string_view name :
       {"account_device_binding_id", "installation_lineage_id", "key_id", "previous_key_id"}) {
    TRY(require_absent(key_record, name));
  }
  return {};
}

// Two missing members do not count as equal: both sides must hold a text before the texts are
// compared.
bool text_equal(const JsonValue& a, const JsonValue& b, std::string_view name) {
  const auto left = text_of(a.find(name));
  const auto right = text_of(b.find(name));
  return left && right && *left == *right;
}

}  // namespace

// The builders call this before they write the algorithm constant into an entry, so the constant
// they write is also what the record says.
JournalResult<void> check_key_algorithm(const JsonValue& key_record) {
  if (!member_is(key_record, "algorithm", kCredentialKeyAlgorithm)) return conflict();
  return {};
}

// Without a text under the name the result is conflict and the entry stays as it was.
JournalResult<void> copy_required_text(JsonObject& entry, const JsonValue& key_record,
                                       std::string_view name) {
  const auto text = text_of(key_record.find(name));
  if (!text) return conflict();
  put_text(entry, name, *text);
  return {};
}

// Stops at the first missing link, so the entry may already hold earlier ones. The pending builder
// drops its local entry on failure, which keeps such a half-filled object from getting out.
JournalResult<void> copy_key_lineage_links(JsonObject& entry, const JsonValue& key_record) {
  for (const std::string_view name :
       {"account_device_binding_id", "installation_lineage_id", "previous_key_id"}) {
    TRY(copy_required_text(entry, key_record, name));
  }
  return {};
}

// Both public key members are written after the last check, so a failure here adds nothing to the
// entry.
JournalResult<void> attach_verified_public_key(JsonObject& entry, CredentialKeyStore& keys,
                                               const JsonValue& key_record) {
  const auto name = text_of(key_record.find("provider_key_name"));
  const auto recorded = text_of(key_record.find("public_key_sha256"));
  if (!name || !recorded) return conflict();
  // Two results are layered here: TRY passes on the store's own failure, while an empty optional
  // is a successful call that found no key.
  const std::optional<std::vector<std::uint8_t>> public_key =
      TRY(keys.export_credential_public_key(*name));
  if (!public_key) return unavailable();
  // The digests are compared as texts, so the record must hold the same base64url spelling that
  // the hash function produces.
  if (crypto::sha256_base64url(*public_key) != *recorded) return unavailable();
  put_text(entry, "public_key", crypto::encode_base64url(*public_key));
  put_text(entry, "public_key_sha256", *recorded);
  return {};
}

// Takes a record in state active or recovery_required and reports that state unchanged, so a
// reader can tell the two apart. The store is asked last, after the record's own checks have
// passed.
JournalResult<JsonValue> build_active_key_entry(CredentialKeyStore& keys,
                                                const JsonValue& key_record) {
  const auto state = text_of(key_record.find("state"));
  if (!state || (*state != "recovery_required" && *state != "active")) return conflict();
  for (const std::string_view name : kForeignToActiveKey) TRY(require_absent(key_record, name));
  JsonObject entry;
  put_text(entry, "kind", "credential_key");
  for (const std::string_view name : {"device_id", "account_device_binding_id",
                                      "installation_lineage_id", "installation_id", "key_id"}) {
    TRY(copy_required_text(entry, key_record, name));
  }
  put_text(entry, "state", *state);
  TRY(check_key_algorithm(key_record));
  put_text(entry, "algorithm", kCredentialKeyAlgorithm);
  put_text(entry, "public_key_format", kPublicKeyFormat);
  TRY(attach_verified_public_key(entry, keys, key_record));
  return JsonValue(std::move(entry));
}

// Reads purpose and state up front because both are copied into the entry and also steer
// copy_pending_members at the end.
JournalResult<JsonValue> build_pending_key_entry(CredentialKeyStore& keys,
                                                 const JsonValue& key_record) {
  const auto state = text_of(key_record.find("state"));
  const auto purpose = text_of(key_record.find("purpose"));
  if (!state || !purpose) return conflict();
  JsonObject entry;
  put_text(entry, "kind", "credential_key_pending");
  for (const std::string_view name : {"device_id", "installation_id", "pending_key_handle"}) {
    TRY(copy_required_text(entry, key_record, name));
  }
  put_text(entry, "purpose", *purpose);
  put_text(entry, "state", *state);
  TRY(check_key_algorithm(key_record));
  put_text(entry, "algorithm", kCredentialKeyAlgorithm);
  put_text(entry, "public_key_format", kPublicKeyFormat);
  TRY(attach_verified_public_key(entry, keys, key_record));
  // This runs after the key store check, so a record that has both an unknown purpose and a key
  // missing from the store answers unavailable, not conflict.
  TRY(copy_pending_members(entry, key_record, *purpose, *state));
  return JsonValue(std::move(entry));
}

JournalResult<JsonValue> build_credential_key_inventory(journal::KeyLifecycleState& state,
                                                        const journal::Clock& clock) {
  const JournalCommitOutcome reconciled = reconcile_pending_key_operations(state, clock);
  if (reconciled != JournalCommitOutcome::kCommitted) return std::unexpected(reconciled);
  // A journal marked as failed is not read, even when the reconciliation reported kCommitted.
  if (state.journal->failed()) return unavailable();
  // The document is fetched only now because the reconciliation may have committed a new one.
  return read_credential_key_inventory(state.journal->current_document(), *state.credential_keys);
}

JournalResult<JsonValue> read_credential_key_inventory(const JsonValue& document,
                                                       CredentialKeyStore& keys) {
  const JsonValue* record = document.find("journal_record");
  const auto installation_id =
      text_of(record != nullptr ? record->find("current_installation_id") : nullptr);
  // This also guards the next line: a missing journal_record gives no installation id, so record
  // is not null from here on.
  if (!installation_id) return unavailable();
  const JsonValue* key_records = record->find("key_records");
  if (key_records == nullptr || !key_records->is_object()) return unavailable();

  const JsonValue* active = nullptr;
  const JsonValue* pending = nullptr;
  for (const json::JsonMember& entry : key_records->as_object()) {
    const JsonValue& key = entry.value;
    // Records of other installations are skipped before their state is looked at, so an unknown
    // state there does not spoil this answer.
    if (!member_is(key, "installation_id", *installation_id)) continue;
    const std::optional<KeyStateRow> state = find_key_state(key.find("state"));
    if (!state) return conflict();
    // Points at whichever of the two pointers the state selects, so the duplicate check below
    // serves both.
    const JsonValue** slot = nullptr;
    switch (state->slot) {
      case InventorySlot::kIgnored:
        // Leaves the switch and moves the loop on to the next record.
        continue;
      case InventorySlot::kUnfinished:
        return conflict();
      case InventorySlot::kActive:
        slot = &active;
        break;
      case InventorySlot::kPending:
        slot = &pending;
        break;
    }
    // Each slot takes one record. With two active records for this installation, the first fills
    // the slot and the second ends the call in conflict, whatever their order.
    if (*slot != nullptr) return conflict();
    *slot = &key;
  }

  JsonObject answer;
  put_text(answer, "kind", "credential_key_inventory");
  put_text(answer, "installation_id", *installation_id);
  if (active == nullptr && pending == nullptr) {
    put_text(answer, "inventory_state", "absent");
    return JsonValue(std::move(answer));
  }
  if (active == nullptr) {
    const auto device_id = text_of(pending->find("device_id"));
    // A pending key can stand alone only when it registers a first key; with another purpose and
    // no active key the records contradict each other.
    if (!member_is(*pending, "purpose", "register") || !device_id) return conflict();
    JsonValue entry = TRY(build_pending_key_entry(keys, *pending));
    put_text(answer, "device_id", *device_id);
    put_text(answer, "inventory_state", "pending_only");
    answer.insert_or_assign("pending_key", std::move(entry));
    return JsonValue(std::move(answer));
  }
  const auto device_id = text_of(active->find("device_id"));
  if (!device_id) return conflict();
  if (pending == nullptr) {
    JsonValue entry = TRY(build_active_key_entry(keys, *active));
    put_text(answer, "device_id", *device_id);
    put_text(answer, "inventory_state", "active_only");
    answer.insert_or_assign("active_key", std::move(entry));
    return JsonValue(std::move(answer));
  }
  // A replacement in progress: the pending key continues the active key's
  // binding and names the key it replaces.
  const auto pending_purpose = text_of(pending->find("purpose"));
  // For example, an active key with key_id "k1" needs a pending key whose previous_key_id is "k1";
  // a missing or different value is a conflict.
  const auto previous_key_id = text_of(pending->find("previous_key_id"));
  const auto active_key_id = text_of(active->find("key_id"));
  if (!text_equal(*active, *pending, "device_id") ||
      !member_is(*active, "installation_id", *installation_id) ||
      !member_is(*pending, "installation_id", *installation_id) ||
      !text_equal(*active, *pending, "account_device_binding_id") ||
      !text_equal(*active, *pending, "installation_lineage_id") || !pending_purpose ||
      *pending_purpose == "register" || !previous_key_id || !active_key_id ||
      *previous_key_id != *active_key_id) {
    return conflict();
  }
  // Both entries are built before the answer is filled in. If both would fail, the active key's
  // outcome is the one returned.
  JsonValue active_entry = TRY(build_active_key_entry(keys, *active));
  JsonValue pending_entry = TRY(build_pending_key_entry(keys, *pending));
  put_text(answer, "device_id", *device_id);
  put_text(answer, "inventory_state", "active_and_pending");
  answer.insert_or_assign("active_key", std::move(active_entry));
  answer.insert_or_assign("pending_key", std::move(pending_entry));
  return JsonValue(std::move(answer));
}

}  // namespace tessaryn::credentials
