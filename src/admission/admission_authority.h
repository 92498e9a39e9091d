#pragma once

// The two questions a signed admission result must answer before it is
// committed: is it the answer to exactly the request this device made, now,
// for the package that runs and the installation the journal knows (and,
// when admitted, does its admission grant exactly that transition); and is
// it at least as new as what the device accepted before for the same
// account, device, installation and stage.
//
// P is the signed result's payload, R its `request_authority`, O R's
// `installation_observation`; a member missing on the way reads as null.

#include <cstdint>
#include <string_view>

#include "admission/admission_values.h"
#include "admission/rollout_admission_validators.h"
#include "base/datetime.h"
#include "base/result.h"
#include "json/value.h"

namespace tessaryn::admission {

// Changes nothing; measures the package afresh.
Result<void> check_admission_authority(RolloutAdmissionValidators& admission,
                                       const json::JsonValue& document, const json::JsonValue& p,
                                       const json::JsonValue& r, DateTime now);

Result<void> check_admitted_admission(const json::JsonValue& p, const json::JsonValue& r,
                                      DateTime now);

// Against the journal's `rollout_admission_floors`[floor_key].
Result<void> check_admission_floor(const json::JsonValue& document, std::string_view floor_key,
                                   std::uint64_t revision, std::string_view authority_state_digest);

}  // namespace tessaryn::admission
