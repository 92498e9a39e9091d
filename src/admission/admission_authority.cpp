/*
 * Decides whether a server's answer to a rollout admission request may be believed. The first
 * check ties the answer to the request by digest, to a pending challenge, to the clock, and to a
 * package identity and installation observation worked out afresh; an answer that says "admitted"
 * then goes on to the check of the admission itself. The floor check is separate and compares a
 * revision with the one kept in the journal record. Each check stops at its first failure and
 * returns that code, and none of them writes to the document.
 */
#include "admission/admission_authority.h"

#include <array>
#include <string>

#include "admission/installation_observation.h"

namespace tessaryn::admission {
namespace {

using json::JsonObject;
using json::JsonValue;

// How far ahead of the local clock issued_at may lie.
constexpr std::int64_t kClockSkewSeconds = 300;
// The exact lifetime a result must have, not an upper limit.
constexpr std::int64_t kResultLifetimeSeconds = 60;

struct KindModes {
  std::string_view not_admitted_code;
  std::string_view source_mode;
  std::string_view target_mode;
};

// Each kind is one step between modes: kPrepare goes from legacy_plaintext to envelope_prepared,
// which is where kEnforce starts.
KindModes modes_of(AdmissionKind kind) {
  switch (kind) {
    case AdmissionKind::kEnrollment:
      return {"ROLLOUT_ENROLLMENT_NOT_ADMITTED", "not_enrolled", "key_enrolled"};
    case AdmissionKind::kPrepare:
      return {"ROLLOUT_PREPARE_NOT_ADMITTED", "legacy_plaintext", "envelope_prepared"};
    case AdmissionKind::kEnforce:
      return {"ROLLOUT_ENFORCEMENT_NOT_ADMITTED", "envelope_prepared", "envelope_enforced"};
  }
  return {};
}

// The state the server's `authority_state_digest` covers.
JsonValue authority_state(const JsonValue& p, const JsonValue& r) {
  JsonObject state;
  state.insert_or_assign("schema", JsonValue("tessaryn.rollout-admission-authority-state"));
  state.insert_or_assign("schema_version", JsonValue::from_u64(1));
  state.insert_or_assign("account_id_hash", copy_at(p, {"account_id_hash"}));
  state.insert_or_assign("authority_revision", copy_at(p, {"authority_revision"}));
  // The only member taken from the request; the others come from the answer. The digest therefore
  // matches only for the kind that was asked for.
  state.insert_or_assign("requested_kind", copy_at(r, {"requested_kind"}));
  state.insert_or_assign("result", copy_at(p, {"result"}));
  // Exactly one of the two members goes in. Adding the other, even as null, would change the
  // digest.
  if (is_text(member_at(p, {"result"}), "admitted")) {
    state.insert_or_assign("admission", copy_at(p, {"admission"}));
  } else {
    state.insert_or_assign("not_admitted_code", copy_at(p, {"not_admitted_code"}));
  }
  return JsonValue(std::move(state));
}

// Turns a condition into a Result, so that TRY around it leaves the calling function at the first
// one that is false.
Result<void> require(bool condition, std::string_view code = codes::kResponseInvalid) {
  if (!condition) return refuse(code);
  return ok();
}

}  // namespace

Result<void> check_admission_authority(RolloutAdmissionValidators& admission,
                                       const JsonValue& document, const JsonValue& p,
                                       const JsonValue& r, DateTime now) {
  // Computed from our own request, so an answer to a different request fails here.
  const std::string request_digest = TRY(admission_value_digest(r));
  TRY(require(is_text(member_at(p, {"request_authority_digest"}), request_digest)));
  const std::string state_digest = TRY(admission_value_digest(authority_state(p, r)));
  TRY(require(is_text(member_at(p, {"authority_state_digest"}), state_digest)));

  const JsonValue& challenge_id = member_at(r, {"challenge_id"});
  TRY(require(challenge_id.is_string()));
  auto pending = admission.pending_challenges.find(challenge_id.as_string());
  // An id with no pending challenge is reported as expired, not as invalid.
  if (pending == admission.pending_challenges.end()) return refuse(codes::kResponseExpired);
  // This function only reads the entry and does not erase it.
  const JsonValue& challenge = pending->second;
  for (const std::string_view name :
       {"challenge_id", "request_nonce", "requested_kind", "device_id", "installation_observation",
        "package_identity"}) {
    TRY(require(member_at(challenge, {name}) == member_at(r, {name})));
  }

  const DateTime issued_at = TRY(read_admission_time(member_at(p, {"issued_at"})));
  const DateTime expires_at = TRY(read_admission_time(member_at(p, {"expires_at"})));
  const DateTime challenge_expires_at =
      TRY(read_admission_time(member_at(challenge, {"challenge_expires_at"})));
  // Both limits are exclusive: at the very second of expires_at the result is already expired.
  TRY(require(now < expires_at && now < challenge_expires_at, codes::kResponseExpired));
  // The sum may have no value, so it is tested before it is used. With now at 12:00:00, an
  // issued_at of 12:05:00 passes and 12:05:01 does not.
  auto latest = add_seconds_to_datetime(now, kClockSkewSeconds);
  TRY(require(latest && issued_at <= *latest));
  // Equality, so a result issued at 12:00:00 must expire at 12:01:00; a shorter life is refused as
  // well as a longer one.
  TRY(require(date_time_difference(expires_at, issued_at) ==
              TimeDifference{kResultLifetimeSeconds, 0}));
  TRY(require(issued_at < challenge_expires_at));

  // Measured again now, so a package that changed after the request was made no longer matches it.
  JsonValue measured = TRY(measure_package_identity(admission));
  TRY(require(measured == member_at(r, {"package_identity"})));

  const JsonValue& kind_text = member_at(r, {"requested_kind"});
  const auto kind =
      kind_text.is_string() ? requested_kind_from_str(kind_text.as_string()) : std::nullopt;
  TRY(require(kind.has_value()));
  const JsonValue& device_id = member_at(r, {"device_id"});
  TRY(require(device_id.is_string()));
  // Derived again from the current document, for the same reason: a request that describes an
  // earlier state of the installation is refused.
  const JsonValue observation =
      TRY(derive_installation_observation(document, *kind, device_id.as_string()));
  TRY(require(observation == member_at(r, {"installation_observation"})));

  // Any result other than "admitted" must carry the refusal code of the requested kind, and then
  // the check succeeds. Success therefore means that the answer is valid, not that admission was
  // given; the caller has to read the result itself.
  if (!is_text(member_at(p, {"result"}), "admitted")) {
    return require(is_text(member_at(p, {"not_admitted_code"}), modes_of(*kind).not_admitted_code));
  }
  return check_admitted_admission(p, r, now);
}

Result<void> check_admitted_admission(const JsonValue& p, const JsonValue& r, DateTime now) {
  const JsonValue& a = member_at(p, {"admission"});
  const JsonValue& t = member_at(a, {"target"});
  const JsonValue& o = member_at(r, {"installation_observation"});
  // Settled first, because all the comparisons below read members of these three.
  TRY(require(!a.is_null() && !t.is_null() && !o.is_null()));
  TRY(require(is_text(member_at(a, {"state"}), "active")));
  TRY(require(member_at(a, {"admission_kind"}) == member_at(r, {"requested_kind"})));
  TRY(require(member_at(a, {"authority_revision"}) == member_at(p, {"authority_revision"})));
  TRY(require(member_at(t, {"device_id"}) == member_at(r, {"device_id"})));
  TRY(require(member_at(t, {"installation_id"}) == member_at(o, {"installation_id"})));
  TRY(require(member_at(t, {"package_identity"}) == member_at(r, {"package_identity"})));
  // Together with the mode check at the end, this makes the admission, the observed installation
  // and the requested kind agree on the starting mode.
  TRY(require(member_at(a, {"source_mode"}) == member_at(o, {"observed_mode"})));
  for (const std::string_view name :
       {"account_device_binding_id", "installation_lineage_id", "recipient_key_id"}) {
    // Compared only where the observation has the member; one it lacks puts no condition on the
    // target.
    if (o.find(name) != nullptr) TRY(require(member_at(t, {name}) == member_at(o, {name})));
  }
  const DateTime result_issued = TRY(read_admission_time(member_at(p, {"issued_at"})));
  const DateTime admission_issued = TRY(read_admission_time(member_at(a, {"issued_at"})));
  // The admission may be older than the result that carries it, but not newer.
  TRY(require(admission_issued <= result_issued));
  const DateTime admission_expires = TRY(read_admission_time(member_at(a, {"expires_at"})));
  // The admission has its own expiry, apart from the 60 seconds of the result.
  TRY(require(now < admission_expires, codes::kResponseExpired));

  const JsonValue& kind_text = member_at(r, {"requested_kind"});
  const auto kind =
      kind_text.is_string() ? requested_kind_from_str(kind_text.as_string()) : std::nullopt;
  TRY(require(kind.has_value()));
  const KindModes modes = modes_of(*kind);
  // For kEnrollment this asks for not_enrolled as the source and key_enrolled as the target.
  TRY(require(is_text(member_at(a, {"source_mode"}), modes.source_mode) &&
              is_text(member_at(a, {"target_mode"}), modes.target_mode)));
  return ok();
}

// Keeps revisions from going back. With 7 stored, 6 is stale, 8 passes, and 7 passes only with the
// digest stored beside it, so one revision cannot stand for two different states. The new floor is
// not stored here.
Result<void> check_admission_floor(const JsonValue& document, std::string_view floor_key,
                                   std::uint64_t revision,
                                   std::string_view authority_state_digest) {
  const JsonValue* floors =
      member_at(document, {"journal_record", "rollout_admission_floors"}).if_object()
          ? &member_at(document, {"journal_record", "rollout_admission_floors"})
          : nullptr;
  const JsonValue* floor = floors != nullptr ? floors->find(floor_key) : nullptr;
  // No floor under this key means there is nothing to compare with, so any revision passes.
  if (floor == nullptr) return ok();
  // A stored revision that cannot be read fails the check; it does not count as zero.
  const std::uint64_t stored = TRY(read_authority_revision(*floor));
  if (revision < stored) return refuse(codes::kStale);
  if (revision == stored)
    return require(is_text(member_at(*floor, {"authority_state_digest"}), authority_state_digest));
  return ok();
}

}  // namespace tessaryn::admission
