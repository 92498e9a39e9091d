/*
 * Decides whether a journal document fits an expected account, answering success or a refusal
 * code. Both document checks first run the journal's own validation and then work on its
 * journal_record. An enrollment admission floor, when there is one, names the account to compare;
 * without it the record must hold no keys, no floors and no bound current installation. The
 * enrollment check also ties the device, the current installation and a key record to the
 * enrollment in progress.
 */
#include "credentials/account_scope.h"

#include <string>

#include "admission/admission_values.h"
#include "credentials/key_states.h"
#include "journal/semantics/journal_access.h"
#include "journal/semantics/journal_semantics.h"

namespace tessaryn::credentials {

namespace {

using admission::refuse;
using journal::semantics::as_object;
using journal::semantics::equal_or_null;
using journal::semantics::is_text;
using journal::semantics::member_is;
using json::JsonObject;
using json::JsonValue;

// The document's `journal_record` once it passes the journal's own rules.
Result<const JsonValue*> checked_record(const JsonValue& document) {
  // The pointer handed back points into the document, which must outlive its use.
  if (!journal::validate_journal_semantics(document)) return refuse(kProtectedJournalConflict);
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr) return refuse(kProtectedJournalConflict);
  return record;
}

Result<const JsonObject*> required_map(const JsonValue& record, std::string_view name) {
  const JsonObject* map = as_object(record.find(name));
  if (map == nullptr) return refuse(kProtectedJournalConflict);
  return map;
}

// The general check on a record that passed the journal's rules.
Result<void> check_record_account_scope(const JsonValue& record,
                                        std::string_view expected_account_id_hash);

}  // namespace

// Returns the first match in the map's order, as a pointer into floors, or null when no entry is
// for enrollment.
const JsonValue* find_enrollment_admission_floor(const JsonObject& floors) {
  for (const json::JsonMember& entry : floors) {
    if (member_is(entry.value, "requested_kind", "enrollment")) return &entry.value;
  }
  return nullptr;
}

Result<void> check_account_scope(const JsonValue& document,
                                 std::string_view expected_account_id_hash) {
  const JsonValue* record = TRY(checked_record(document));
  return check_record_account_scope(*record, expected_account_id_hash);
}

namespace {

Result<void> check_record_account_scope(const JsonValue& record,
                                        std::string_view expected_account_id_hash) {
  const JsonObject* key_records = TRY(required_map(record, "key_records"));
  const JsonObject* floors = as_object(record.find("rollout_admission_floors"));

  // An absent floors map is treated like one without an enrollment entry: both go on to the
  // stricter checks below.
  if (const JsonValue* floor = floors ? find_enrollment_admission_floor(*floors) : nullptr) {
    if (!member_is(*floor, "account_id_hash", expected_account_id_hash)) {
      return refuse(kAccountBindingMismatch);
    }
    // Once the account matches, an empty key map passes whatever the outcome. One key with outcome
    // "not_admitted" is refused, while with "admitted" it passes.
    if (key_records->empty() || member_is(*floor, "outcome", "admitted")) return ok();
    return refuse(kAccountScopeUnavailable);
  }

  const JsonObject* installations = TRY(required_map(record, "installation_records"));
  const JsonValue* current = record.find("current_installation_id");
  for (const json::JsonMember& entry : *installations) {
    if (equal_or_null(entry.value.find("installation_id"), current) &&
        member_is(entry.value, "state", kInstallationCurrentBound)) {
      return refuse(kAccountScopeUnavailable);
    }
  }
  // No enrollment floor means no account hash to compare with the expected one, so keys or floors
  // of another kind are refused rather than accepted unchecked.
  if (!key_records->empty() || (floors != nullptr && !floors->empty())) {
    return refuse(kAccountScopeUnavailable);
  }
  return ok();
}

}  // namespace

Result<void> check_enrollment_account_scope(const JsonValue& document,
                                            std::string_view expected_account_id_hash,
                                            std::string_view device_id) {
  const JsonValue* record = TRY(checked_record(document));
  const JsonValue* current_value = record->find("current_installation_id");
  if (current_value == nullptr || !current_value->is_string()) {
    return refuse(kProtectedJournalConflict);
  }
  const std::string_view current = current_value->as_string();
  const JsonObject* key_records = TRY(required_map(*record, "key_records"));
  // One key at most is allowed here; its fields are judged in the loop below.
  if (key_records->size() >= 2) return refuse(kAccountScopeUnavailable);

  const JsonObject* floors = as_object(record->find("rollout_admission_floors"));
  if (const JsonValue* floor = floors ? find_enrollment_admission_floor(*floors) : nullptr) {
    // The outcome is tested before the identity, so an unknown outcome is a journal conflict even
    // when the account differs too.
    if (!member_is(*floor, "outcome", "admitted") &&
        !member_is(*floor, "outcome", "not_admitted")) {
      return refuse(kProtectedJournalConflict);
    }
    if (!member_is(*floor, "account_id_hash", expected_account_id_hash) ||
        !member_is(*floor, "device_id", device_id) ||
        !member_is(*floor, "installation_id", current)) {
      return refuse(kAccountBindingMismatch);
    }
  } else {
    // This passes only with an empty key map, so the key loop below has work only when an
    // enrollment floor was found.
    TRY(check_record_account_scope(*record, expected_account_id_hash));
  }

  for (const json::JsonMember& entry : *key_records) {
    const JsonValue& key = entry.value;
    if (!member_is(key, "device_id", device_id) || !member_is(key, "installation_id", current) ||
        !member_is(key, "purpose", "register") ||
        !member_is(key, "state", "pending_owner_approval")) {
      return refuse(kAccountScopeUnavailable);
    }
  }

  const JsonObject* installations = TRY(required_map(*record, "installation_records"));
  for (const json::JsonMember& entry : *installations) {
    const JsonValue& installation = entry.value;
    // Other installations are skipped, and finding no record of the current one passes. A record
    // that is found must be on this device and still unbound.
    if (!is_text(installation.find("installation_id"), current)) continue;
    if (!member_is(installation, "device_id", device_id) ||
        !member_is(installation, "state", kInstallationCurrentUnbound)) {
      return refuse(kAccountBindingMismatch);
    }
  }
  return ok();
}

}  // namespace tessaryn::credentials
