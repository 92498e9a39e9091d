#pragma once

// Operation 15, `managed_target_bundle_accept`: a server answer for the
// device's managed target verified against the protected journal and
// committed as one delivery transition (prepare, enforce, repackage,
// refresh), a reconcile of the legacy floors, a recovery, or a rollback
// (new or repeated).

#include <functional>

#include "base/datetime.h"
#include "base/result.h"
#include "credentials/protected_state_backend.h"
#include "delivery/contract_validator_set.h"
#include "ipc/payloads.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"

namespace tessaryn::credentials {

// What the managed target operations reach of the backend. `now` is read
// once per operation, before its verifications; the commits take their own
// time from `commit_clock`.
struct ManagedTargetServices {
  journal::KeyLifecycleState& key_lifecycle;
  journal::TargetMaterialStore* store = nullptr;
  const delivery::ContractValidatorSet* validators = nullptr;
  std::function<Result<DateTime>()> now;
  const journal::Clock& commit_clock;
};

Result<ManagedTargetBundleAcceptance> accept_managed_target_bundle(
    ManagedTargetServices& services, const ipc::ManagedTargetBundleAcceptPayload& payload);

}  // namespace tessaryn::credentials
