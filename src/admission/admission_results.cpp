/*
 * Shapes a verified result into its answer document and keeps the handoff that an admitted
 * enrollment leaves. The new and the replay builder start from the same base members and then
 * branch alike: not admitted adds the polling members, admitted adds the admission's id and
 * digest, and an enrollment also says how it was accepted. Only the new path changes
 * `pending_enrollment_handoffs`; a replay just searches it. The capability stays inside the stored
 * entry, while the answer refers to it by handoff id and expiry.
 */
#include "admission/admission_results.h"

#include <string>

#include "journal/journal_selections.h"

namespace tessaryn::admission {
namespace {

using json::JsonObject;
using json::JsonValue;

// A member that P lacks is still written, as null.
void add_not_admitted_members(const JsonValue& p, JsonObject& result) {
  result.insert_or_assign("not_admitted_code", copy_at(p, {"not_admitted_code"}));
  result.insert_or_assign("next_poll_after_seconds", copy_at(p, {"next_poll_after_seconds"}));
}

// The id is added before the digest can fail, so a failure leaves `result` partly filled; both
// callers then return the failure and drop it.
Result<void> add_admission_members(const JsonValue& p, JsonObject& result) {
  const JsonValue& admission = member_at(p, {"admission"});
  result.insert_or_assign("admission_id", copy_at(admission, {"admission_id"}));
  result.insert_or_assign("admission_digest", JsonValue(TRY(admission_value_digest(admission))));
  return ok();
}

// The kind comes from P's own request authority. A missing kind reads as null and counts as no
// enrollment.
bool is_enrollment(const JsonValue& p) {
  return is_text(member_at(p, {"request_authority", "requested_kind"}), "enrollment");
}

}  // namespace

// Members absent from P become null instead of being left out, so the shape stays the same. The
// digest is a parameter because its source differs: the new path passes on the one its caller
// gave, a replay the one stored in the completion anchor.
JsonValue build_verification_result_base(const JsonValue& p, const JsonValue& floor_scope,
                                         std::string_view response_digest) {
  JsonObject result;
  result.insert_or_assign("schema_version", JsonValue::from_u64(1));
  result.insert_or_assign("message_type", JsonValue("rollout_admission_verification_result"));
  result.insert_or_assign("outcome", copy_at(p, {"result"}));
  result.insert_or_assign("requested_kind", copy_at(p, {"request_authority", "requested_kind"}));
  result.insert_or_assign("account_id_hash", copy_at(p, {"account_id_hash"}));
  result.insert_or_assign("floor_scope", json::clone_json_value(floor_scope));
  result.insert_or_assign("authority_revision", copy_at(p, {"authority_revision"}));
  result.insert_or_assign("authority_state_digest", copy_at(p, {"authority_state_digest"}));
  result.insert_or_assign("response_digest", JsonValue(response_digest));
  result.insert_or_assign("expires_at", copy_at(p, {"expires_at"}));
  return JsonValue(std::move(result));
}

Result<JsonValue> build_new_verification_result(RolloutAdmissionValidators& admission,
                                                const JsonValue& p, const JsonValue& floor_scope,
                                                const JsonValue& response,
                                                std::string_view response_digest,
                                                const JsonValue& completion_anchor,
                                                journal::RandomSource& random) {
  // Settled before any change, because dropping handoffs below needs the device as text.
  const JsonValue& device_id = member_at(floor_scope, {"device_id"});
  if (!device_id.is_string()) return refuse(codes::kResponseInvalid);
  JsonValue result = build_verification_result_base(p, floor_scope, response_digest);
  // Refers into `result`, so what is added through it is in the value returned.
  JsonObject& members = result.as_object();
  auto& handoffs = admission.pending_enrollment_handoffs;
  // The kind is not looked at here: a refused prepare or enforce also ends the device's enrollment
  // handoff. An admitted one returns further down and leaves the handoff in place.
  if (!is_text(member_at(p, {"result"}), "admitted")) {
    drop_device_handoffs(handoffs, device_id.as_string());
    add_not_admitted_members(p, members);
    return result;
  }
  TRY(add_admission_members(p, members));
  if (!is_enrollment(p)) return result;

  // The device's earlier handle dies now, even when a later step fails.
  drop_device_handoffs(handoffs, device_id.as_string());
  // The steps from here to the insert can fail; the entry is stored only after all of them
  // succeed, so a failure leaves the device with no handoff rather than a partial one.
  std::string handoff_id = TRY(random_prefixed_id("reh_", 16, random));
  JsonValue capability =
      TRY(build_enrollment_capability(p, response, response_digest, completion_anchor));
  // Must be text, since a replay finds the entry again by comparing this hash.
  const JsonValue& account = member_at(p, {"account_id_hash"});
  if (!account.is_string()) return refuse(codes::kResponseInvalid);
  // The handoff expires together with the response. It is kept as an instant so that a replay can
  // compare it with the current time.
  const DateTime expires_at = TRY(read_admission_time(member_at(p, {"expires_at"})));

  // `handoff_id` is copied into the entry, not moved, because it is still needed as the map key.
  PendingEnrollmentHandoff entry{.device_id = std::string(device_id.as_string()),
                                 .account_id_hash = std::string(account.as_string()),
                                 .handoff_id = handoff_id,
                                 .response_digest = std::string(response_digest),
                                 .expires_at = expires_at,
                                 .enrollment_capability = std::move(capability)};
  members.insert_or_assign("enrollment_acceptance", JsonValue("new_acceptance"));
  // Written from the entry before the next line moves it into the map.
  members.insert_or_assign("enrollment_handoff", enrollment_handoff_to_json(entry));
  handoffs.insert_or_assign(std::move(handoff_id), std::move(entry));
  return result;
}

// Takes the response digest from the anchor and changes no handoff. Repeating it gives the same
// answer until the live handoff expires or is dropped; from then on an admitted enrollment is only
// acknowledged.
Result<JsonValue> build_replay_verification_result(RolloutAdmissionValidators& admission,
                                                   const JsonValue& p, const JsonValue& floor_scope,
                                                   const JsonValue& completion_anchor,
                                                   DateTime now) {
  const JsonValue& digest = member_at(completion_anchor, {"response_digest"});
  if (!digest.is_string()) return refuse(codes::kResponseInvalid);
  JsonValue result = build_verification_result_base(p, floor_scope, digest.as_string());
  JsonObject& members = result.as_object();
  if (!is_text(member_at(p, {"result"}), "admitted")) {
    add_not_admitted_members(p, members);
    return result;
  }
  TRY(add_admission_members(p, members));
  if (!is_enrollment(p)) return result;
  const PendingEnrollmentHandoff* live = find_live_enrollment_handoff(
      admission.pending_enrollment_handoffs, completion_anchor, floor_scope, p, now);
  if (live != nullptr) {
    members.insert_or_assign("enrollment_acceptance", JsonValue("live_acceptance_replay"));
    members.insert_or_assign("enrollment_handoff", enrollment_handoff_to_json(*live));
  } else {
    // Without a live handoff the answer has no `enrollment_handoff` member, and no new one is made
    // in its place.
    members.insert_or_assign("enrollment_acceptance", JsonValue("exact_acknowledgement"));
  }
  return result;
}

// Gathers what the later key operations need from three sources: P with its request authority, the
// response and the completion anchor. If one of the digests cannot be formed, the whole capability
// is given up.
Result<JsonValue> build_enrollment_capability(const JsonValue& p, const JsonValue& response,
                                              std::string_view response_digest,
                                              const JsonValue& completion_anchor) {
  const JsonValue& r = member_at(p, {"request_authority"});
  JsonObject capability;
  capability.insert_or_assign("schema_version", JsonValue::from_u64(1));
  capability.insert_or_assign("message_type", JsonValue("rollout_enrollment_capability"));
  capability.insert_or_assign("completion_anchor_digest",
                              JsonValue(TRY(admission_value_digest(completion_anchor))));
  capability.insert_or_assign("account_id_hash", copy_at(p, {"account_id_hash"}));
  capability.insert_or_assign("device_id", copy_at(r, {"device_id"}));
  capability.insert_or_assign("installation_id",
                              copy_at(r, {"installation_observation", "installation_id"}));
  // Can be a constant because `build_new_verification_result` gets here only after `is_enrollment`
  // has held.
  capability.insert_or_assign("requested_kind", JsonValue("enrollment"));
  capability.insert_or_assign("admission_id", copy_at(p, {"admission", "admission_id"}));
  // The same computation over the same object as in `add_admission_members`, so this digest equals
  // the `admission_digest` in the answer.
  capability.insert_or_assign("admission_digest",
                              JsonValue(TRY(admission_value_digest(member_at(p, {"admission"})))));
  capability.insert_or_assign("authority_revision", copy_at(p, {"authority_revision"}));
  capability.insert_or_assign("authority_state_digest", copy_at(p, {"authority_state_digest"}));
  capability.insert_or_assign("response_digest", JsonValue(response_digest));
  capability.insert_or_assign("response_expires_at", copy_at(p, {"expires_at"}));
  capability.insert_or_assign("package_identity", copy_at(r, {"package_identity"}));
  capability.insert_or_assign(
      "package_identity_digest",
      JsonValue(TRY(admission_value_digest(member_at(r, {"package_identity"})))));
  // Copied from the response itself, not rebuilt from P, so the signed form travels with the
  // capability.
  capability.insert_or_assign("signed_result", copy_at(response, {"signed_result"}));
  return JsonValue(std::move(capability));
}

// Leaves out the capability, device, account and response digest; a holder can only refer back to
// the entry by its id.
JsonValue enrollment_handoff_to_json(const PendingEnrollmentHandoff& entry) {
  JsonObject handoff;
  handoff.insert_or_assign("schema_version", JsonValue::from_u64(1));
  handoff.insert_or_assign("message_type", JsonValue("rollout_enrollment_handoff"));
  handoff.insert_or_assign("handoff_id", JsonValue(entry.handoff_id));
  // The entry's expiry came from a parsed text, so it can be written again.
  handoff.insert_or_assign("expires_at",
                           JsonValue(format_rfc3339_utc(entry.expires_at).value_or("")));
  return JsonValue(std::move(handoff));
}

// The pointer leads into the map and holds only until that entry is removed, so it should be used
// at once. A digest, device or account that is missing or not text matches no entry.
const PendingEnrollmentHandoff* find_live_enrollment_handoff(
    const PendingEnrollmentHandoffs& handoffs, const JsonValue& completion_anchor,
    const JsonValue& floor_scope, const JsonValue& p, DateTime now) {
  const JsonValue& digest = member_at(completion_anchor, {"response_digest"});
  const JsonValue& device = member_at(floor_scope, {"device_id"});
  const JsonValue& account = member_at(p, {"account_id_hash"});
  // All four conditions must hold. The expiry itself is already too late: an entry that expires at
  // 12:00:00 is not live at 12:00:00.
  for (const auto& [id, entry] : handoffs) {
    if (is_text(digest, entry.response_digest) && is_text(device, entry.device_id) &&
        is_text(account, entry.account_id_hash) && now < entry.expires_at)
      return &entry;
  }
  return nullptr;
}

// The entries taken out are discarded, which ends any pointer to them from
// `find_live_enrollment_handoff`.
void drop_device_handoffs(PendingEnrollmentHandoffs& handoffs, std::string_view device_id) {
  (void)journal::extract_admission_entries_for_device(handoffs, device_id);
}

}  // namespace tessaryn::admission
