/*
 * Gives the current installation its first credential key and renews the enrollment capability of
 * a key still waiting for approval. Both operations settle pending key work first, check the
 * current journal record, commit their change and then answer from the document as it stands after
 * the commit. Allocation journals the key's names before the key exists and leaves its making to a
 * second reconciliation. Failures travel as journal outcomes: a conflict when the state does not
 * permit the operation, unavailable when a part of the journal cannot be read.
 */
#include "credentials/enrollment.h"

#include <string>

#include "credentials/key_inventory.h"
#include "credentials/reconciliation.h"
#include "journal/cng_keys.h"
#include "journal/journal_commits.h"
#include "journal/journal_records.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {
namespace {

using journal::JournalCommitOutcome;
using journal::JournalResult;
using journal::semantics::member_is;
using journal::semantics::text_of;
using json::JsonObject;
using json::JsonValue;

// Turns any outcome other than committed into an error, so that `TRY` stops the caller before it
// works on a journal with unsettled operations.
JournalResult<void> reconciled(journal::KeyLifecycleState& state, const journal::Clock& clock) {
  const JournalCommitOutcome outcome = reconcile_pending_key_operations(state, clock);
  if (outcome != JournalCommitOutcome::kCommitted) return std::unexpected(outcome);
  return {};
}

JournalResult<void> committed(JournalCommitOutcome outcome) {
  if (outcome != JournalCommitOutcome::kCommitted) return std::unexpected(outcome);
  return {};
}

// The journal record of a usable journal, its current installation id and
// its key records; each missing piece is unavailable.
struct CurrentRecord {
  // The two pointers look into the journal's document and are for use before the next commit. The
  // id is a copy, so it can still be used afterwards.
  const JsonValue* record = nullptr;
  std::string installation_id;
  const JsonObject* key_records = nullptr;
};

JournalResult<CurrentRecord> current_record(const journal::ProtectedJournal& journal) {
  if (journal.failed()) return journal::unavailable();
  const JsonValue* record = journal.current_document().find("journal_record");
  const auto installation_id =
      text_of(record != nullptr ? record->find("current_installation_id") : nullptr);
  // Also covers a missing record: without one there is no id, so `record->find` below is never
  // reached with a null pointer.
  if (!installation_id) return journal::unavailable();
  const JsonValue* key_records = record->find("key_records");
  if (key_records == nullptr || !key_records->is_object()) return journal::unavailable();
  return CurrentRecord{record, std::string(*installation_id), &key_records->as_object()};
}

// The current installation takes its first key: it has none yet, and its
// record is this device's, still unbound.
JournalResult<void> check_installation_takes_first_key(const CurrentRecord& current,
                                                       std::string_view device_id) {
  for (const json::JsonMember& entry : *current.key_records) {
    // A second begin is refused: a key already waiting takes a newer
    // capability through the refresh instead.
    if (member_is(entry.value, "installation_id", current.installation_id)) {
      return journal::conflict();
    }
  }
  const JsonValue* installations = current.record->find("installation_records");
  if (installations == nullptr || !installations->is_object()) return journal::unavailable();
  // The first record with the current id decides. Another device or any state but
  // "current_unbound" is a conflict, and so is finding no such record at all.
  for (const json::JsonMember& entry : installations->as_object()) {
    if (!member_is(entry.value, "installation_id", current.installation_id)) continue;
    if (!member_is(entry.value, "device_id", device_id) ||
        !member_is(entry.value, "state", "current_unbound")) {
      return journal::conflict();
    }
    return {};
  }
  return journal::conflict();
}

}  // namespace

JournalResult<JsonValue> allocate_enrollment_key(journal::KeyLifecycleState& state,
                                                 std::string_view device_id,
                                                 const JsonValue& enrollment_capability,
                                                 journal::RandomSource& random,
                                                 const journal::Clock& clock) {
  // Settled first, because an earlier interrupted allocation may still change the key records that
  // the check below reads.
  TRY(reconciled(state, clock));
  const CurrentRecord current = TRY(current_record(*state.journal));
  TRY(check_installation_takes_first_key(current, device_id));

  // Both names are drawn only after the checks, so a refused begin uses no randomness and writes
  // no allocation.
  const std::string pending_key_handle = TRY(journal::new_prefixed_id("pkh_", random));
  const std::string provider_key_name =
      TRY(journal::new_prefixed_id(journal::kCredentialKeyPrefix, random));
  TRY(committed(journal::commit_key_allocation(*state.journal, clock, device_id,
                                               current.installation_id, provider_key_name,
                                               pending_key_handle, enrollment_capability)));
  // The reconciliation makes the key (or opens it again after an
  // interruption) and records its public key digest.
  TRY(reconciled(state, clock));

  // Looked up afresh, since `current` was read before the commit; the provider name drawn above
  // identifies the new record.
  const JsonValue* key_record = TRY(journal::lookup_key_record_by_provider_name(
      state.journal->current_document(), provider_key_name));
  return build_pending_key_entry(*state.credential_keys, *key_record);
}

JournalResult<JsonValue> refresh_pending_enrollment_capability(
    journal::KeyLifecycleState& state, std::string_view device_id,
    std::string_view pending_key_handle, const JsonValue& enrollment_capability,
    const journal::Clock& clock) {
  TRY(reconciled(state, clock));
  const CurrentRecord current = TRY(current_record(*state.journal));
  std::size_t waiting = 0;
  for (const json::JsonMember& entry : *current.key_records) {
    const JsonValue& key_record = entry.value;
    // All five fields must match. A key with the right handle that has left
    // "pending_owner_approval" is not counted, so its capability cannot be renewed.
    if (member_is(key_record, "device_id", device_id) &&
        member_is(key_record, "installation_id", current.installation_id) &&
        member_is(key_record, "pending_key_handle", pending_key_handle) &&
        member_is(key_record, "purpose", "register") &&
        member_is(key_record, "state", "pending_owner_approval")) {
      ++waiting;
    }
  }
  // Exactly one key may match: 0 means nothing is waiting under this handle, 2 would leave open
  // which one is meant. Both are conflicts, and nothing has been written for the refresh yet.
  if (waiting != 1) return journal::conflict();

  TRY(committed(journal::commit_enrollment_capability_refresh(
      *state.journal, clock, device_id, current.installation_id, pending_key_handle,
      enrollment_capability)));

  // Read again from the root because the commit may have replaced the document that
  // `current.key_records` points into.
  const JsonValue* record = state.journal->current_document().find("journal_record");
  const JsonValue* key_records = record != nullptr ? record->find("key_records") : nullptr;
  if (key_records == nullptr || !key_records->is_object()) return journal::unavailable();
  const JsonValue* key_record = find_pending_key_record(
      key_records->as_object(), device_id, current.installation_id, pending_key_handle);
  if (key_record == nullptr) return journal::unavailable();
  return build_pending_key_entry(*state.credential_keys, *key_record);
}

// Returns the first match in the map's order, or null. The pointer looks into `key_records` and
// lives no longer than it. Purpose and state are not compared, so a caller that needs a key still
// waiting must test them itself, as the refresh does before its commit.
const JsonValue* find_pending_key_record(const JsonObject& key_records, std::string_view device_id,
                                         std::string_view installation_id,
                                         std::string_view pending_key_handle) {
  for (const json::JsonMember& entry : key_records) {
    if (member_is(entry.value, "device_id", device_id) &&
        member_is(entry.value, "installation_id", installation_id) &&
        member_is(entry.value, "pending_key_handle", pending_key_handle)) {
      return &entry.value;
    }
  }
  return nullptr;
}

}  // namespace tessaryn::credentials
