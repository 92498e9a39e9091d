#pragma once

// The managed bundle verifier: what the catalog road of managed delivery
// judges bundles, rollback receipts, member secrets and local policies with.
// A protected-state backend may hold one; the service's backend never does,
// so only in-process callers build it.

#include "admission/profile_trust.h"
#include "base/result.h"
#include "schema/validator.h"

namespace tessaryn::delivery::catalog {

struct ManagedBundleVerifier {
  admission::ProfileTrustVerifier trust;
  schema::Validator bundle;         // profiles-v2-v1
  schema::Validator receipt;        // managed-delivery-v1 rollbackReceipt
  schema::Validator member_secret;  // credential-envelope-v1 secretPayload
  schema::Validator local_policy;   // common-v1 localPolicy
};

// The four validators over the managed-delivery contract registry, formats
// asserted; "PROFILE_KEYSET_INVALID" (or the trust verifier's code).
Result<ManagedBundleVerifier> build_managed_bundle_verifier();

}  // namespace tessaryn::delivery::catalog
