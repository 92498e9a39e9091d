#pragma once

// Rollout admission's state in the backend: the package identity provider,
// the two in-memory maps of pending admission work (which a service restart
// loses) and the two contract checks admission runs, compiled once.

#include <map>
#include <memory>
#include <string>

#include "admission/package_identity.h"
#include "base/datetime.h"
#include "base/result.h"
#include "journal/journal_selections.h"
#include "schema/validator.h"

namespace tessaryn::admission {

inline constexpr std::string_view kRolloutAdmissionResponseInvalid =
    "ROLLOUT_ADMISSION_RESPONSE_INVALID";

// An enrollment handoff waiting to be consumed by enrollment.
struct PendingEnrollmentHandoff {
  std::string device_id;
  std::string account_id_hash;
  std::string handoff_id{};
  // The digest of the verified admission response.
  std::string response_digest{};
  // The signed result's expiry.
  DateTime expires_at{};
  // The `enrollmentCapability` the handoff carries to enrollment.
  json::JsonValue enrollment_capability{};
};
// By handoff id.
using PendingEnrollmentHandoffs = std::map<std::string, PendingEnrollmentHandoff, std::less<>>;

struct RolloutAdmissionValidators {
  std::unique_ptr<PackageIdentityProvider> package_identity_provider;
  journal::PendingAdmissionChallenges pending_challenges;
  PendingEnrollmentHandoffs pending_enrollment_handoffs;
  // `queryResponse` of "rollout-admission-wire-v1".
  schema::Validator query_response_validator;
  // `packageIdentity` of "credential-rollout-authority-v1".
  schema::Validator package_identity_validator;
};

// Takes the provider over (and releases it on a failure); the maps start
// empty. "ROLLOUT_ADMISSION_RESPONSE_INVALID" when a contract does not compile.
Result<RolloutAdmissionValidators> build_rollout_admission_validators(
    std::unique_ptr<PackageIdentityProvider> provider);

// The package measured now through the state's provider; a state that holds
// none cannot measure it (ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE).
Result<json::JsonValue> measure_package_identity(RolloutAdmissionValidators& admission);

}  // namespace tessaryn::admission
