/*
 * Decides from the journal whether an installation reset may go ahead, and builds the report that
 * says so. The report validates the whole journal document, then hands its `journal_record` to the
 * readiness rules, which look up the current installation and return pointers to the key and
 * installation they accepted. Nothing is copied until the answer is built, so those pointers hold
 * only while the journal document stays as it is. The first failing rule ends the run, so the
 * order of the checks decides which code the caller sees.
 */
#include "credentials/reset_readiness.h"

#include <string>

#include "admission/admission_values.h"
#include "admission/profile_trust.h"
#include "credentials/account_scope.h"
#include "credentials/key_states.h"
#include "journal/outcome.h"
#include "journal/semantics/journal_access.h"
#include "journal/semantics/journal_semantics.h"

namespace tessaryn::credentials {
namespace {

using admission::copy_at;
using admission::member_at;
using admission::refuse;
using journal::semantics::equal_or_null;
using journal::semantics::kDeliverySideMaps;
using journal::semantics::member_is;
using journal::semantics::text_member;
using json::JsonObject;
using json::JsonValue;

auto not_ready() { return fail(std::string(kResetNotReady)); }

}  // namespace

const JsonValue* find_current_installation_record(const JsonObject& installation_records,
                                                  const JsonValue& journal_record) {
  // May be null when the record lacks the member; it is passed on unchecked, so `equal_or_null`
  // alone decides whether such a record can match an entry.
  const JsonValue* current = journal_record.find("current_installation_id");
  for (const json::JsonMember& entry : installation_records) {
    if (equal_or_null(entry.value.find("installation_id"), current)) return &entry.value;
  }
  return nullptr;
}

Result<ResetCandidate> check_installation_reset_readiness(const JsonValue& journal_record) {
  const JsonValue* key_records = journal_record.find("key_records");
  if (key_records == nullptr || !key_records->is_object()) return refuse(kProtectedJournalConflict);
  // Zero keys and two or more are refused alike. Passing this check is also what makes the
  // `begin()` below point at a real entry.
  if (key_records->as_object().size() != 1) return not_ready();
  const JsonValue& key_record = key_records->as_object().begin()->value;
  if (!member_is(key_record, "state", "active") &&
      !member_is(key_record, "state", "recovery_required")) {
    return not_ready();
  }
  const JsonValue* installations = journal_record.find("installation_records");
  if (installations == nullptr || !installations->is_object())
    return refuse(kProtectedJournalConflict);
  const JsonValue* current =
      find_current_installation_record(installations->as_object(), journal_record);
  // Naming an installation that has no record is a conflict in the journal, whereas a record in
  // the wrong state, tested next, is merely not ready.
  if (current == nullptr) return refuse(kProtectedJournalConflict);
  if (!member_is(*current, "state", kInstallationCurrentBound) ||
      !member_is(*current, "minimum_delivery_mode", "legacy_plaintext")) {
    return not_ready();
  }
  // An absent map counts as empty. One that is present must be an object without entries, so a
  // single leftover entry blocks the reset.
  for (const std::string_view name : kDeliverySideMaps) {
    const JsonValue* map = journal_record.find(name);
    if (map != nullptr && (!map->is_object() || !map->as_object().empty())) return not_ready();
  }
  return ResetCandidate{&key_record, current};
}

Result<JsonValue> report_installation_reset_readiness(const journal::KeyLifecycleState& state) {
  const journal::ProtectedJournal& journal = *state.journal;
  if (journal.failed()) {
    return refuse(journal::JournalCommitOutcome::kUnavailable);
  }
  const JsonValue& document = journal.current_document();
  // Runs before any member is read, so the lookups below work on a document that has passed the
  // semantic rules.
  if (!journal::validate_journal_semantics(document)) return refuse(kProtectedJournalConflict);
  const JsonValue& record = member_at(document, {"journal_record"});
  const ResetCandidate candidate = TRY(check_installation_reset_readiness(record));
  // The digest of the record alone: the slot's signature is not part of it.
  auto source_digest = admission::digest_credential_receipt(record);
  if (!source_digest) return refuse(kProtectedJournalConflict);
  // A missing floor and a floor without a text digest both end as not ready. This comes after the
  // rules and the digest, so their failures are reported first.
  const JsonValue* floor = record.find("profile_keyset_floor");
  const auto keyset_digest =
      floor != nullptr ? text_member(*floor, "profile_keyset_digest") : std::nullopt;
  if (!keyset_digest) return not_ready();

  const JsonValue& key = *candidate.key_record;
  JsonObject answer;
  // These come from the key record under their own names; `installation_id` is thus the one the
  // key carries, not one read from the installation record.
  for (const std::string_view name : {"account_device_binding_id", "device_id", "installation_id",
                                      "installation_lineage_id", "key_id", "public_key_sha256"}) {
    answer.insert_or_assign(name, copy_at(key, {name}));
  }
  // The next two are renamed on the way out, as plain `sequence` and `state` would not say whether
  // they describe the journal or the key.
  answer.insert_or_assign("journal_sequence", copy_at(record, {"sequence"}));
  answer.insert_or_assign("key_state", copy_at(key, {"state"}));
  answer.insert_or_assign("kind", JsonValue("credential_installation_reset_readiness"));
  answer.insert_or_assign("profile_keyset_digest", JsonValue(*keyset_digest));
  answer.insert_or_assign("source_digest", JsonValue(*source_digest));
  return JsonValue(std::move(answer));
}

}  // namespace tessaryn::credentials
