/*
 * Turns a device id and a requested kind into a challenge document and keeps a clone of it in
 * `admission.pending_challenges` under its id. An enrollment may first commit an installation
 * record, so the observation is derived from the journal as it stands after that step. Identity,
 * observation, time and random ids are obtained before the pending map is touched; a failure among
 * them leaves the map as it was. The account hash is bound later by a separate call, which finds
 * the kept copy by id and changes only that copy.
 */
#include "admission/admission_challenge.h"

#include <array>

#include "admission/installation_observation.h"
#include "journal/journal_commits.h"
#include "journal/semantics/journal_semantics.h"

namespace tessaryn::admission {
namespace {

using json::JsonObject;
using json::JsonValue;

// Length 1 to 128 bytes, ASCII only; the written-out ranges do not depend on the locale.
// "dev:01-a" passes, "dev 01" fails at the space, and so does any byte of a multi-byte UTF-8
// character.
bool is_device_id(std::string_view device_id) {
  if (device_id.empty() || device_id.size() > 128) return false;
  for (const char c : device_id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// A missing state reads as null and matches neither text. Bound and unbound both count as current
// here, so that the caller can find a bound record and refuse it.
bool is_current_state(const JsonValue& record) {
  const JsonValue& state = member_at(record, {"state"});
  return is_text(state, "current_unbound") || is_text(state, "current_bound");
}

// A journal that has never held an installation record must hold nothing
// else either before its first record is written.
bool is_untouched(const JsonObject& record) {
  // Each of these must be present as an empty object; a missing map fails just as a filled one
  // does.
  constexpr std::array<std::string_view, 10> kEmptyMaps = {
      "key_records",       "delivery_records",     "staged_bundles",     "credential_floors",
      "manifest_floors",   "routing_floors",       "bundle_floors",      "credential_inventory",
      "manifest_inventory", "routing_inventory"};
  for (const std::string_view name : kEmptyMaps) {
    const JsonValue* map = record.find(name);
    if (map == nullptr || !map->is_object() || !map->as_object().empty()) return false;
  }
  // These two must be absent altogether: even an empty object under either name counts as touched.
  return !record.contains("rollout_admission_floors") &&
         !record.contains("rollout_admission_completion_anchors");
}

// The current installation's record, committed on the first enrollment.
Result<void> ensure_current_installation_record(journal::ProtectedJournal& journal,
                                                std::string_view device_id,
                                                journal::RandomSource& random,
                                                const journal::Clock& clock) {
  const JsonValue& record = member_at(journal.current_document(), {"journal_record"});
  if (!record.is_object()) return refuse(codes::kStateUnavailable);
  const JsonValue& current = member_at(record, {"current_installation_id"});
  if (!current.is_string()) return refuse(codes::kJournalConflict);
  const JsonValue& installations = member_at(record, {"installation_records"});
  if (!installations.is_object()) return refuse(codes::kJournalConflict);
  // Finds the record that names the current installation and is in a current state. If it belongs
  // to this device and is still unbound, nothing is committed, so a repeated enrollment writes no
  // second record. Another device or a bound record is a conflict.
  for (const json::JsonMember& entry : installations.as_object()) {
    if (!is_text(member_at(entry.value, {"installation_id"}), current.as_string()) ||
        !is_current_state(entry.value))
      continue;
    if (!is_text(member_at(entry.value, {"device_id"}), device_id) ||
        !is_text(member_at(entry.value, {"state"}), "current_unbound"))
      return refuse(codes::kJournalConflict);
    return ok();
  }
  // No record matched. Records of other installations alone are a conflict too, not a reason to
  // add one.
  if (!installations.as_object().empty()) return refuse(codes::kJournalConflict);
  if (!is_untouched(record.as_object())) return refuse(codes::kJournalConflict);

  const std::string lineage_digest = TRY(random_prefixed_id("", 32, random));
  // An own copy, because `current` refers into the document of the very journal that is handed to
  // the commit.
  const std::string installation_id(current.as_string());
  const auto outcome = journal::commit_current_installation_record(journal, clock, device_id,
                                                                   installation_id, lineage_digest);
  if (outcome != journal::JournalCommitOutcome::kCommitted) return refuse(outcome);
  return ok();
}

}  // namespace

Result<JsonValue> create_rollout_admission_challenge(RolloutAdmissionValidators& admission,
                                                     journal::ProtectedJournal& journal,
                                                     AdmissionKind requested_kind,
                                                     std::string_view device_id,
                                                     journal::RandomSource& random,
                                                     const journal::Clock& clock) {
  // Checked before anything else, since an enrollment passes this id on to a journal commit.
  if (!is_device_id(device_id)) return refuse(codes::kInvalidPayload);
  if (!journal::validate_journal_semantics(journal.current_document()))
    return refuse(codes::kStateUnavailable);
  // Has to come before the observation, which reads `current_document()` again and so sees the new
  // record. The other kinds never create one.
  if (requested_kind == AdmissionKind::kEnrollment)
    TRY(ensure_current_installation_record(journal, device_id, random, clock));

  JsonValue identity = TRY(measure_package_identity(admission));
  if (!admission.package_identity_validator.is_valid(identity))
    return refuse(kPackageIdentityUnavailable);
  JsonValue observation =
      TRY(derive_installation_observation(journal.current_document(), requested_kind, device_id));

  // One reading serves both the new expiry and the removal of expired challenges, so the two
  // cannot disagree about the time.
  const AdmissionNow now = TRY(read_admission_now(clock));
  const std::string challenge_id = TRY(random_prefixed_id("rac_", 16, random));
  const std::string nonce = TRY(random_prefixed_id("", 32, random));
  // A challenge made at 12:00:30 expires at 12:01:30.
  auto expiry = add_seconds_to_datetime(now.instant, kChallengeLifetimeSeconds);
  if (!expiry) return refuse(codes::kResponseInvalid);
  const std::string expires_at = TRY(format_admission_timestamp(*expiry));
  const std::string_view kind = journal::admission_kind_name(requested_kind);

  JsonObject challenge;
  challenge.insert_or_assign("challenge_expires_at", JsonValue(expires_at));
  challenge.insert_or_assign("challenge_id", JsonValue(challenge_id));
  challenge.insert_or_assign("device_id", JsonValue(device_id));
  challenge.insert_or_assign("installation_observation", std::move(observation));
  challenge.insert_or_assign("message_type", JsonValue("rollout_admission_local_challenge"));
  challenge.insert_or_assign("package_identity", std::move(identity));
  challenge.insert_or_assign("request_nonce", JsonValue(nonce));
  challenge.insert_or_assign("requested_kind", JsonValue(kind));
  challenge.insert_or_assign("schema_version", JsonValue::from_u64(1));
  JsonValue result(std::move(challenge));

  // Expired challenges and this device's earlier one of the same kind are taken out before the
  // count, so asking again does not use up a further place. With 63 left the new one is the 64th;
  // with 64 left it is refused, and the removals stay.
  auto& pending = admission.pending_challenges;
  (void)journal::extract_expired_admission_challenges(pending, now.instant);
  (void)journal::extract_admission_records_of_kind(pending, device_id, requested_kind);
  if (pending.size() >= kMaxPendingChallenges) return refuse(codes::kJournalConflict);
  // The clone keeps the pending entry independent of the document the caller receives.
  pending.insert_or_assign(challenge_id, json::clone_json_value(result));
  return result;
}

// Only the id is read from the given challenge. An id no longer pending, for instance because a
// newer challenge replaced it, answers as expired. Binding again overwrites the earlier hash.
Result<void> bind_admission_challenge_account(RolloutAdmissionValidators& admission,
                                              const JsonValue& challenge,
                                              std::string_view expected_account_id_hash) {
  const JsonValue& id = member_at(challenge, {"challenge_id"});
  if (!id.is_string()) return refuse(codes::kResponseInvalid);
  auto pending = admission.pending_challenges.find(id.as_string());
  if (pending == admission.pending_challenges.end()) return refuse(codes::kResponseExpired);
  pending->second.as_object().insert_or_assign("expected_account_id_hash",
                                               JsonValue(expected_account_id_hash));
  return ok();
}

}  // namespace tessaryn::admission
