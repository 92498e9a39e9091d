/*
 * Turns a handoff id into a clone of the capability stored under it. The order of the checks
 * decides which error a caller sees: ids and handoff expiry first, then the package measurement,
 * then the journal's first enrollment anchor, and last the expiry of the response. One clock
 * reading, taken before the measurement, serves both expiry tests.
 */
#include "admission/handoff_consumption.h"

#include <optional>
#include <string>

#include "admission/admission_values.h"

namespace tessaryn::admission {
namespace {

using json::JsonValue;

auto handoff_invalid() { return refuse(kEnrollmentHandoffInvalid); }

// The first completion anchor, in key order, of an enrollment.
const JsonValue* find_enrollment_anchor(const json::JsonObject& anchors) {
  // The search looks at the kind alone. Device, installation and account are compared afterwards
  // by check_capability_names_anchor, which tries no second anchor.
  for (const json::JsonMember& entry : anchors) {
    if (is_text(member_at(entry.value, {"requested_kind"}), "enrollment")) return &entry.value;
  }
  return nullptr;
}

// The capability names the anchor, and only that one, in every locator.
Result<void> check_capability_names_anchor(const JsonValue& capability,
                                           const PendingEnrollmentHandoff& handoff,
                                           const JsonValue& anchor) {
  // Capability, handoff and anchor must all carry the same response digest; the account hash is
  // compared here with the handoff and below with the anchor.
  const JsonValue& response_digest = member_at(capability, {"response_digest"});
  if (!is_text(member_at(capability, {"account_id_hash"}), handoff.account_id_hash) ||
      !is_text(response_digest, handoff.response_digest) ||
      member_at(anchor, {"response_digest"}) != response_digest) {
    return handoff_invalid();
  }
  // Computed from the anchor as the document holds it now, so an anchor altered since the
  // capability was made no longer matches.
  const std::string anchor_digest = TRY(admission_value_digest(anchor));
  if (!is_text(member_at(capability, {"completion_anchor_digest"}), anchor_digest)) {
    return handoff_invalid();
  }
  for (const std::string_view name :
       {"device_id", "installation_id", "account_id_hash", "package_identity_digest"}) {
    if (member_at(capability, {name}) != member_at(anchor, {name})) return handoff_invalid();
  }
  return {};
}

}  // namespace

Result<JsonValue> consume_enrollment_handoff(RolloutAdmissionValidators& admission,
                                             const JsonValue& document, std::string_view device_id,
                                             std::string_view enrollment_handoff_id,
                                             const journal::Clock& clock) {
  // Single use: from here on the handoff is gone, whatever the outcome.
  auto& handoffs = admission.pending_enrollment_handoffs;
  const auto found = handoffs.find(enrollment_handoff_id);
  if (found == handoffs.end()) return handoff_invalid();
  // The map node is destroyed on this line, so enrollment_handoff_id must not be a view of the
  // map's own key: it is compared again below.
  const PendingEnrollmentHandoff handoff = std::move(handoffs.extract(found).mapped());
  const JsonValue& capability = handoff.enrollment_capability;

  const AdmissionNow now = TRY(read_admission_now(clock));
  // The instant of expiry already counts as expired: with an expiry of 12:00:00 a call at 11:59:59
  // passes and one at 12:00:00 is refused.
  if (handoff.handoff_id != enrollment_handoff_id || handoff.device_id != device_id ||
      !(now.instant < handoff.expires_at)) {
    return handoff_invalid();
  }

  // The package that runs now must be the one that was admitted.
  const JsonValue measured = TRY(measure_package_identity(admission));
  if (measured != member_at(capability, {"package_identity"})) {
    return refuse(kPackageIdentityChanged);
  }

  const JsonValue* record = document.find("journal_record");
  if (record == nullptr) return refuse(codes::kResponseInvalid);
  const JsonValue* anchors = record->find("rollout_admission_completion_anchors");
  if (anchors == nullptr || !anchors->is_object()) return refuse(codes::kStateUnavailable);
  const JsonValue* anchor = find_enrollment_anchor(anchors->as_object());
  if (anchor == nullptr) return handoff_invalid();
  TRY(check_capability_names_anchor(capability, handoff, *anchor));

  const DateTime response_expires_at =
      TRY(read_admission_time(member_at(capability, {"response_expires_at"})));
  // The response has an expiry of its own, so a handoff that is still in time can fail here.
  if (!(now.instant < response_expires_at)) return handoff_invalid();
  return json::clone_json_value(capability);
}

}  // namespace tessaryn::admission
