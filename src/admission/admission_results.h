#pragma once

// What a verified admission result leaves: the `verificationResult` answer
// and, for an admitted enrollment, the single-use enrollment handoff whose
// capability carries the admission into the credential key operations. At
// most one handoff lives per device; a replay of the verified response
// returns the live one and never creates or extends one.

#include <optional>
#include <string_view>

#include "admission/admission_values.h"
#include "admission/rollout_admission_validators.h"
#include "base/datetime.h"
#include "base/result.h"
#include "journal/clock_random.h"
#include "json/value.h"

namespace tessaryn::admission {

// The ten members every result has.
json::JsonValue build_verification_result_base(const json::JsonValue& p,
                                               const json::JsonValue& floor_scope,
                                               std::string_view response_digest);

// After a committed new verification.
Result<json::JsonValue> build_new_verification_result(RolloutAdmissionValidators& admission,
                                                      const json::JsonValue& p,
                                                      const json::JsonValue& floor_scope,
                                                      const json::JsonValue& response,
                                                      std::string_view response_digest,
                                                      const json::JsonValue& completion_anchor,
                                                      journal::RandomSource& random);

// For a response whose completion anchor is already in the journal.
Result<json::JsonValue> build_replay_verification_result(RolloutAdmissionValidators& admission,
                                                         const json::JsonValue& p,
                                                         const json::JsonValue& floor_scope,
                                                         const json::JsonValue& completion_anchor,
                                                         DateTime now);

Result<json::JsonValue> build_enrollment_capability(const json::JsonValue& p,
                                                    const json::JsonValue& response,
                                                    std::string_view response_digest,
                                                    const json::JsonValue& completion_anchor);

json::JsonValue enrollment_handoff_to_json(const PendingEnrollmentHandoff& entry);

// The first live handoff, in key order, of the anchor's response, the
// scope's device and P's account.
const PendingEnrollmentHandoff* find_live_enrollment_handoff(
    const PendingEnrollmentHandoffs& handoffs, const json::JsonValue& completion_anchor,
    const json::JsonValue& floor_scope, const json::JsonValue& p, DateTime now);

void drop_device_handoffs(PendingEnrollmentHandoffs& handoffs, std::string_view device_id);

}  // namespace tessaryn::admission
