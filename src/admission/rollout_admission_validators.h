#pragma once

// Rollout admission's state in the backend: the package identity provider
// and the two in-memory maps of pending admission work, which a service
// restart loses.

#include <memory>

#include "admission/package_identity.h"
#include "journal/journal_selections.h"

namespace tessaryn::admission {

struct RolloutAdmissionValidators {
  std::unique_ptr<PackageIdentityProvider> package_identity_provider;
  journal::PendingAdmissionChallenges pending_challenges;
  journal::PendingEnrollmentHandoffs pending_enrollment_handoffs;
};

}  // namespace tessaryn::admission
