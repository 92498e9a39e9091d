/*
 * Checks a signed admission response and turns it into a verification result, committing it to the
 * journal when it is new. The digest of the response picks the path: if a completion anchor
 * already holds it, the response is compared with that anchor and answered without a commit,
 * otherwise keyset, signature, authority and floor checks run before the one commit. One scope
 * object taken from the payload feeds the floor key, the floor and the anchor, so the three agree
 * on account, device, installation and kind. check_admission_account_binding stands apart: the
 * caller's own account is compared there, not in verify_rollout_admission.
 */
#include "admission/admission_verification.h"

#include <fmt/format.h>

#include "admission/admission_authority.h"
#include "admission/admission_results.h"
#include "journal/journal_commits.h"
#include "journal/journal_selections.h"
#include "journal/semantics/journal_semantics.h"

namespace tessaryn::admission {
namespace {

using json::JsonObject;
using json::JsonValue;

// The `rolloutFloorScope` of the response.
Result<JsonValue> build_floor_scope(const JsonValue& p) {
  // The members come from three levels of the payload: the account hash from its top, the device
  // and kind from the request authority, the installation id from the observation inside that. The
  // package identity enters as a digest only.
  const JsonValue& r = member_at(p, {"request_authority"});
  const JsonValue& o = member_at(r, {"installation_observation"});
  JsonObject scope;
  scope.insert_or_assign("account_id_hash", copy_at(p, {"account_id_hash"}));
  scope.insert_or_assign("device_id", copy_at(r, {"device_id"}));
  scope.insert_or_assign("installation_id", copy_at(o, {"installation_id"}));
  scope.insert_or_assign("requested_kind", copy_at(r, {"requested_kind"}));
  scope.insert_or_assign("installation_observation", json::clone_json_value(o));
  scope.insert_or_assign(
      "package_identity_digest",
      JsonValue(TRY(admission_value_digest(member_at(r, {"package_identity"})))));
  return JsonValue(std::move(scope));
}

// Must list the same names as build_floor_scope writes. Both the floor copy and the replay
// comparison walk this list, so a member left out here would be neither stored nor compared.
constexpr std::string_view kScopeMembers[] = {
    "account_id_hash",          "device_id",
    "installation_id",          "requested_kind",
    "installation_observation", "package_identity_digest"};

JsonObject build_rollout_admission_floor(const JsonValue& p, const JsonValue& scope) {
  JsonObject floor;
  floor.insert_or_assign("schema_version", JsonValue::from_u64(1));
  for (const std::string_view name : kScopeMembers)
    floor.insert_or_assign(name, copy_at(scope, {name}));
  floor.insert_or_assign("authority_revision", copy_at(p, {"authority_revision"}));
  floor.insert_or_assign("authority_state_digest", copy_at(p, {"authority_state_digest"}));
  floor.insert_or_assign("outcome", copy_at(p, {"result"}));
  return floor;
}

Result<JsonObject> build_completion_anchor(const JsonValue& p, const JsonValue& scope,
                                           std::string_view response_digest,
                                           const JsonValue& keyset_payload,
                                           const JsonValue& keyset_floor,
                                           std::string_view completed_at) {
  // An anchor is the floor plus completion data, so a member added to the floor also ends up in
  // the anchors built here.
  JsonObject anchor = build_rollout_admission_floor(p, scope);
  anchor.insert_or_assign("response_digest", JsonValue(response_digest));
  anchor.insert_or_assign("response_expires_at", copy_at(p, {"expires_at"}));
  anchor.insert_or_assign("profile_keyset_version", copy_at(keyset_payload, {"keyset_version"}));
  anchor.insert_or_assign("profile_keyset_digest",
                          copy_at(keyset_floor, {"profile_keyset_digest"}));
  anchor.insert_or_assign("completed_at", JsonValue(completed_at));
  // The outcome decides the shape: an admitted anchor names its admission and carries the digest
  // of the admission object, any other result keeps the code and the polling delay instead.
  if (is_text(member_at(p, {"result"}), "admitted")) {
    const JsonValue& admission = member_at(p, {"admission"});
    anchor.insert_or_assign("admission_id", copy_at(admission, {"admission_id"}));
    anchor.insert_or_assign("admission_digest", JsonValue(TRY(admission_value_digest(admission))));
  } else {
    anchor.insert_or_assign("not_admitted_code", copy_at(p, {"not_admitted_code"}));
    anchor.insert_or_assign("next_poll_after_seconds", copy_at(p, {"next_poll_after_seconds"}));
  }
  return anchor;
}

Result<void> check_completion_anchor_replay(const JsonValue& anchor, const JsonValue& p,
                                            const JsonValue& scope,
                                            std::string_view response_digest) {
  // The anchor was found by this digest, yet its other members are still held against the payload,
  // so an anchor that disagrees with the response it names is refused rather than answered from.
  bool same =
      is_text(member_at(anchor, {"response_digest"}), response_digest) &&
      member_at(anchor, {"authority_revision"}) == member_at(p, {"authority_revision"}) &&
      member_at(anchor, {"authority_state_digest"}) == member_at(p, {"authority_state_digest"}) &&
      member_at(anchor, {"outcome"}) == member_at(p, {"result"});
  for (const std::string_view name : kScopeMembers)
    same = same && member_at(anchor, {name}) == member_at(scope, {name});
  if (!same) return refuse(codes::kResponseInvalid);
  return ok();
}

}  // namespace

std::string rollout_floor_key(std::string_view account_id_hash, std::string_view device_id,
                              std::string_view installation_id, std::string_view requested_kind) {
  // For account "a1", device "d1", installation "i1" and kind "enrollment" the key is
  // "account=a1|device=d1|installation=i1|stage=enrollment".
  return fmt::format("account={}|device={}|installation={}|stage={}", account_id_hash, device_id,
                     installation_id, requested_kind);
}

const JsonValue* find_completion_anchor_by_response_digest(const JsonValue& document,
                                                           std::string_view digest) {
  // The result points into the document and must not be used once that changes. A document without
  // an anchors object gives null, which verify_rollout_admission takes as a new response.
  const JsonValue& anchors =
      member_at(document, {"journal_record", "rollout_admission_completion_anchors"});
  if (!anchors.is_object()) return nullptr;
  for (const json::JsonMember& entry : anchors.as_object()) {
    if (is_text(member_at(entry.value, {"response_digest"}), digest)) return &entry.value;
  }
  return nullptr;
}

Result<void> check_admission_account_binding(const RolloutAdmissionValidators& admission,
                                             const JsonValue& response,
                                             std::string_view expected_account_id_hash) {
  const JsonValue& p = member_at(response, {"signed_result", "signed_transcript", "payload"});
  if (!is_text(member_at(p, {"account_id_hash"}), expected_account_id_hash))
    return refuse(codes::kAccountBindingMismatch);
  const JsonValue& challenge_id = member_at(p, {"request_authority", "challenge_id"});
  if (!challenge_id.is_string()) return refuse(codes::kResponseInvalid);
  auto pending = admission.pending_challenges.find(challenge_id.as_string());
  // A challenge that is no longer pending passes on the payload comparison alone; a completed
  // verification erases its entry, so a response presented again may find none.
  if (pending != admission.pending_challenges.end() &&
      !is_text(member_at(pending->second, {"expected_account_id_hash"}), expected_account_id_hash))
    return refuse(codes::kAccountBindingMismatch);
  return ok();
}

Result<JsonValue> verify_rollout_admission(RolloutAdmissionValidators& admission,
                                           journal::ProtectedJournal& journal,
                                           const ProfileTrustVerifier& profile_trust,
                                           const JsonValue& response, journal::RandomSource& random,
                                           const journal::Clock& clock) {
  // References into the journal's document, this one and journal_floor below, are read only before
  // the commit, which may change what they refer to.
  const JsonValue& document = journal.current_document();
  if (!journal::validate_journal_semantics(document)) return refuse(codes::kStateUnavailable);
  if (!admission.query_response_validator.is_valid(response))
    return refuse(codes::kResponseInvalid);
  // Taken over the whole response, not only its signed part, so the same signed result sent with
  // another keyset counts as a new response.
  const std::string response_digest = TRY(admission_value_digest(response));

  const JsonValue& signed_result = member_at(response, {"signed_result"});
  const JsonValue& p = member_at(signed_result, {"signed_transcript", "payload"});
  const JsonValue& r = member_at(p, {"request_authority"});
  if (r.is_null() || member_at(r, {"installation_observation"}).is_null())
    return refuse(codes::kResponseInvalid);
  const JsonValue scope = TRY(build_floor_scope(p));
  // The key is built with as_string on these four without another test, so a member of another
  // type has to be refused here.
  for (const std::string_view name :
       {"account_id_hash", "device_id", "installation_id", "requested_kind"}) {
    if (!member_at(scope, {name}).is_string()) return refuse(codes::kResponseInvalid);
  }
  const std::string floor_key = rollout_floor_key(member_at(scope, {"account_id_hash"}).as_string(),
                                                  member_at(scope, {"device_id"}).as_string(),
                                                  member_at(scope, {"installation_id"}).as_string(),
                                                  member_at(scope, {"requested_kind"}).as_string());

  // A replay is settled before the keyset and signature are verified again; an anchor written by
  // this function passed those checks when it was new.
  if (const JsonValue* anchor =
          find_completion_anchor_by_response_digest(document, response_digest)) {
    TRY(check_completion_anchor_replay(*anchor, p, scope, response_digest));
    const AdmissionNow now = TRY(read_admission_now(clock));
    return build_replay_verification_result(admission, p, scope, *anchor, now.instant);
  }

  // One reading of the clock serves the keyset check, the authority check and the anchor's
  // completed_at.
  const AdmissionNow now = TRY(read_admission_now(clock));
  const JsonValue& keyset = member_at(response, {"profile_keyset"});
  if (keyset.is_null()) return refuse(codes::kResponseInvalid);
  const JsonValue& journal_floor = member_at(document, {"journal_record", "profile_keyset_floor"});
  const VerifiedKeyset verified =
      TRY(verify_profile_keyset(profile_trust, keyset, now.instant, journal_floor, std::nullopt));
  // The keyset was checked for the present instant; the signed result is checked for the time it
  // was issued.
  const DateTime issued_at = TRY(read_admission_time(member_at(p, {"issued_at"})));
  TRY(verify_keyset_signed_object(signed_result, verified.payload, issued_at,
                                  codes::kResponseInvalid));
  TRY(check_admission_authority(admission, document, p, r, now.instant));
  (void)journal::extract_admission_entries_for_account(admission.pending_enrollment_handoffs, scope,
                                                       p);
  const std::uint64_t revision = TRY(read_authority_revision(p));
  const JsonValue& state_digest = member_at(p, {"authority_state_digest"});
  if (!state_digest.is_string()) return refuse(codes::kResponseInvalid);
  // Has to run before the commit, which stores a floor under the same key; afterwards the response
  // would be held against itself.
  TRY(check_admission_floor(document, floor_key, revision, state_digest.as_string()));

  const JsonObject floor = build_rollout_admission_floor(p, scope);
  JsonValue anchor(TRY(build_completion_anchor(p, scope, response_digest, verified.payload,
                                               verified.floor, now.text)));
  // Keyset floor, rollout floor and anchor are handed over in one call, so that an anchor is not
  // stored without the floors it belongs to.
  const auto outcome = journal::commit_rollout_admission_result(
      journal, clock, json::clone_json_value(verified.floor), floor_key, floor, anchor.as_object());
  // A failed commit leaves here with the pending challenge still in its map; only a stored result
  // consumes it below.
  if (outcome != journal::JournalCommitOutcome::kCommitted) return refuse(outcome);

  const JsonValue& challenge_id = member_at(r, {"challenge_id"});
  if (!challenge_id.is_string()) return refuse(codes::kResponseInvalid);
  if (auto consumed = admission.pending_challenges.find(challenge_id.as_string());
      consumed != admission.pending_challenges.end())
    admission.pending_challenges.erase(consumed);
  return build_new_verification_result(admission, p, scope, response, response_digest, anchor,
                                       random);
}

}  // namespace tessaryn::admission
