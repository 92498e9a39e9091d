#pragma once

// Consumption of an enrollment handoff: the only way an enrollment obtains
// its capability. The handoff is taken out of the pending map first, so it
// is gone whatever follows; the capability it carries is then held against
// the request, the clock, the package measured again and the completion
// anchor the journal protects.

#include <string_view>

#include "admission/rollout_admission_validators.h"
#include "base/result.h"
#include "journal/clock_random.h"
#include "json/value.h"

namespace tessaryn::admission {

inline constexpr std::string_view kEnrollmentHandoffInvalid = "ROLLOUT_ENROLLMENT_HANDOFF_INVALID";
inline constexpr std::string_view kPackageIdentityChanged = "ROLLOUT_PACKAGE_IDENTITY_CHANGED";

// The handoff's `enrollmentCapability`, or "ROLLOUT_ENROLLMENT_HANDOFF_INVALID",
// "ROLLOUT_PACKAGE_IDENTITY_CHANGED", "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE",
// "ROLLOUT_ADMISSION_RESPONSE_INVALID" or "PROTECTED_STATE_UNAVAILABLE".
Result<json::JsonValue> consume_enrollment_handoff(RolloutAdmissionValidators& admission,
                                                   const json::JsonValue& document,
                                                   std::string_view device_id,
                                                   std::string_view enrollment_handoff_id,
                                                   const journal::Clock& clock);

}  // namespace tessaryn::admission
