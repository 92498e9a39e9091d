/*
 * Derives the observation object of an admission request from the journal document. The current
 * installation id leads to one installation record, whose state and device are checked before the
 * requested kind splits the path: enrollment needs an unbound installation and next to no keys,
 * the other kinds need a bound one, an active key and a matching delivery mode. The three lookup
 * helpers are plain scans in key order, without changes to the records they are given. Pointers
 * they return lead into those records, and the values are copied into a new object before the
 * function ends.
 */
#include "admission/installation_observation.h"

#include <string>

#include "admission/admission_values.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::admission {

namespace {

using journal::semantics::as_object;
using journal::semantics::member_is;
using journal::semantics::text_of;
using json::JsonObject;
using json::JsonValue;

using codes::kJournalConflict;
using codes::kResponseInvalid;
using codes::kStateUnavailable;

}  // namespace

std::size_t count_pending_owner_approval_keys(const JsonObject& key_records,
                                              std::string_view device_id,
                                              std::string_view installation_id) {
  // All four members must match for a record to count, so the caller can compare the result with
  // the total number of records to detect a foreign or further key.
  std::size_t count = 0;
  for (const json::JsonMember& entry : key_records) {
    const JsonValue& key = entry.value;
    if (member_is(key, "device_id", device_id) &&
        member_is(key, "installation_id", installation_id) &&
        member_is(key, "purpose", "register") &&
        member_is(key, "state", "pending_owner_approval")) {
      ++count;
    }
  }
  return count;
}

const JsonValue* find_active_installation_key(const JsonObject& key_records,
                                              std::string_view installation_id) {
  // The device is not compared here; derive_installation_observation has already matched it on the
  // installation record.
  for (const json::JsonMember& entry : key_records) {
    if (member_is(entry.value, "installation_id", installation_id) &&
        member_is(entry.value, "state", "active")) {
      return &entry.value;
    }
  }
  return nullptr;
}

const JsonValue* find_installation_delivery_record(const JsonObject& delivery_records,
                                                   std::string_view installation_id) {
  for (const json::JsonMember& entry : delivery_records) {
    if (member_is(entry.value, "installation_id", installation_id)) return &entry.value;
  }
  return nullptr;
}

Result<JsonValue> derive_installation_observation(const JsonValue& document,
                                                  AdmissionKind requested_kind,
                                                  std::string_view device_id) {
  const JsonValue* record = document.find("journal_record");
  const auto current =
      text_of(record != nullptr ? record->find("current_installation_id") : nullptr);
  // This test also covers a missing record: the code relies on text_of giving nothing for null,
  // since record is dereferenced below without a test of its own.
  if (!current) return refuse(kResponseInvalid);

  const JsonObject* installations = as_object(record->find("installation_records"));
  if (installations == nullptr || installations->empty()) return refuse(kStateUnavailable);
  const JsonValue* installation = nullptr;
  for (const json::JsonMember& entry : *installations) {
    // The id alone is not enough: a record with the current id but in another state is passed
    // over, and if no other fits, the state counts as unavailable.
    if (member_is(entry.value, "installation_id", *current) &&
        (member_is(entry.value, "state", "current_unbound") ||
         member_is(entry.value, "state", "current_bound"))) {
      installation = &entry.value;
      break;
    }
  }
  if (installation == nullptr) return refuse(kStateUnavailable);
  // The installation exists but belongs to another device, which is a conflict with the request
  // rather than a lack in the journal.
  if (!member_is(*installation, "device_id", device_id)) return refuse(kJournalConflict);

  const JsonObject* key_records = as_object(record->find("key_records"));
  JsonObject observation;
  if (requested_kind == AdmissionKind::kEnrollment) {
    if (key_records == nullptr) return refuse(kStateUnavailable);
    // At most the registration key that still waits for the owner's approval.
    const bool keys_allowed = key_records->empty() || (key_records->size() == 1 &&
                                                       count_pending_owner_approval_keys(
                                                           *key_records, device_id, *current) == 1);
    if (!member_is(*installation, "state", "current_unbound") || !keys_allowed) {
      return refuse(kJournalConflict);
    }
    observation.insert_or_assign("installation_id", JsonValue(*current));
    observation.insert_or_assign("observed_mode", JsonValue("not_enrolled"));
    observation.insert_or_assign("minimum_delivery_mode",
                                 copy_at(*installation, {"minimum_delivery_mode"}));
    return JsonValue(std::move(observation));
  }

  // From here on the request is for a kind other than enrollment, which needs an installation that
  // is already bound.
  if (!member_is(*installation, "state", "current_bound")) return refuse(kJournalConflict);
  const JsonValue* key =
      key_records != nullptr ? find_active_installation_key(*key_records, *current) : nullptr;
  if (key == nullptr) return refuse(kStateUnavailable);
  // This default stands when there is no delivery record or the record has no readable mode. Such
  // an installation can therefore pass for prepare, but is a conflict for a kind that needs
  // "envelope_prepared".
  std::string_view observed_mode = "legacy_plaintext";
  if (const JsonObject* deliveries = as_object(record->find("delivery_records"))) {
    if (const JsonValue* delivery = find_installation_delivery_record(*deliveries, *current)) {
      observed_mode = text_of(delivery->find("delivery_mode")).value_or(observed_mode);
    }
  }
  // Prepare starts from plaintext delivery and the remaining kind from the prepared state, so an
  // installation already at "envelope_prepared" is refused for prepare.
  const std::string_view required =
      requested_kind == AdmissionKind::kPrepare ? "legacy_plaintext" : "envelope_prepared";
  if (observed_mode != required) return refuse(kJournalConflict);
  // Binding, lineage and key id come from the one active key record, so they belong together; only
  // the minimum delivery mode is read from the installation.
  observation.insert_or_assign("account_device_binding_id",
                               copy_at(*key, {"account_device_binding_id"}));
  observation.insert_or_assign("installation_lineage_id",
                               copy_at(*key, {"installation_lineage_id"}));
  observation.insert_or_assign("installation_id", JsonValue(*current));
  observation.insert_or_assign("recipient_key_id", copy_at(*key, {"key_id"}));
  observation.insert_or_assign("observed_mode", JsonValue(observed_mode));
  observation.insert_or_assign("minimum_delivery_mode",
                               copy_at(*installation, {"minimum_delivery_mode"}));
  return JsonValue(std::move(observation));
}

}  // namespace tessaryn::admission
