/*
 * Binds the member tests for journal records and admission challenges to the header's collect and
 * take-out walks. Each walk runs its test before the function returns, which is why the lambdas
 * can capture the arguments by reference. Collected pointers lead into the section passed in,
 * while taken-out entries are moved to the caller.
 */
#include "journal/journal_selections.h"

#include "journal/journal_records.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::journal {

using json::JsonMember;
using json::JsonObject;
using json::JsonValue;
using semantics::member_is;
using semantics::text_member;

RecordRefs collect_records_for_installation(const JsonObject& installation_records,
                                            std::string_view installation_id) {
  return collect_records(installation_records, [&](const JsonValue& record) {
    return member_is(record, "installation_id", installation_id);
  });
}

RecordRefs collect_same_pending_registrations(const JsonObject& key_records,
                                              const JsonValue& reference) {
  // The reference is not skipped when it lies in this same section; it goes through the test like
  // any other record.
  return collect_records(key_records, [&](const JsonValue& record) {
    return is_same_pending_registration(reference, record);
  });
}

RecordRefs collect_records_in_target_scope(const JsonObject& section, const JsonValue& scope) {
  return collect_records(
      section, [&](const JsonValue& record) { return record_matches_target_scope(record, scope); });
}

std::vector<JsonMember> extract_records_in_target_scope(JsonObject& section,
                                                        const JsonValue& scope) {
  // The records that stay are moved up to close the gaps, so pointers collected earlier from this
  // section must not be used afterwards.
  return take_out_records(
      section, [&](const JsonValue& record) { return record_matches_target_scope(record, scope); });
}

std::vector<JsonMember> extract_records_for_binding(JsonObject& section,
                                                    std::string_view binding_id,
                                                    std::string_view device_id,
                                                    std::string_view installation_id) {
  return take_out_records(section, [&](const JsonValue& record) {
    return member_is(record, "account_device_binding_id", binding_id) &&
           member_is(record, "device_id", device_id) &&
           member_is(record, "installation_id", installation_id);
  });
}

std::string_view admission_kind_name(AdmissionKind kind) {
  switch (kind) {
    case AdmissionKind::kEnrollment:
      return "enrollment";
    case AdmissionKind::kPrepare:
      return "prepare";
    case AdmissionKind::kEnforce:
      return "enforce";
  }
  return "";
}

std::vector<std::pair<std::string, JsonValue>> extract_admission_records_of_kind(
    PendingAdmissionChallenges& challenges, std::string_view device_id, AdmissionKind kind) {
  return take_out_entries(challenges, [&](const JsonValue& challenge) {
    // The kind is compared by its text, so a changed spelling in admission_kind_name would stop
    // matching challenges already pending.
    return member_is(challenge, "device_id", device_id) &&
           member_is(challenge, "requested_kind", admission_kind_name(kind));
  });
}

std::vector<std::pair<std::string, JsonValue>> extract_expired_admission_challenges(
    PendingAdmissionChallenges& challenges, DateTime now) {
  return take_out_entries(challenges, [&](const JsonValue& challenge) {
    const auto expires_at = text_member(challenge, "challenge_expires_at");
    // True takes the challenge out: without a readable deadline it could otherwise never expire.
    if (!expires_at) return true;
    const auto expiry = parse_rfc3339(*expires_at);
    // The deadline itself counts as expired: at 12:00:00, a challenge ending 12:00:00 goes and one
    // ending 12:00:01 stays.
    return !expiry || !(now < *expiry);
  });
}

}  // namespace tessaryn::journal
