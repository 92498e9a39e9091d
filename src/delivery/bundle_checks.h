#pragma once

// The checks a managed bundle's payload passes against the request's scope
// and the journal, shared by every road that ingests a bundle: the binding to
// this installation, the client capabilities' fixed windows, the account's
// right to managed access, and the candidate bundle floor against the stored
// one. Each answers success or one code and reads only its inputs.

#include <optional>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/floor_records.h"
#include "delivery/resolved_target_scope.h"
#include "json/value.h"

namespace tessaryn::delivery {

// The payload's four ids equal the scope's, byte for byte, in order;
// "MANAGED_BUNDLE_LINK_INVALID".
Result<void> check_bundle_installation_binding(const json::JsonValue& payload,
                                               const ResolvedTargetScope& scope);

// issued_at = server_time, verified_until = issued_at + 900 s, cache_until =
// issued_at + 86400 s, issued_at <= check time < verified_until;
// "MANAGED_BUNDLE_LINK_INVALID".
Result<void> check_bundle_client_capabilities(const json::JsonValue& payload,
                                              const DateTime& server_time,
                                              const DateTime& check_time);

// The account's server-signed right to managed access at the check time:
// `managed_access` false or state "inactive" -> "SUBSCRIPTION_INACTIVE";
// "admin_override" only without `expires_at`; "grace" only with it; "grace"
// and "active" with an `expires_at` not later than the check time ->
// "SUBSCRIPTION_INACTIVE". Anything malformed is "MANAGED_BUNDLE_LINK_INVALID".
Result<void> check_bundle_subscription(const json::JsonValue& payload, const DateTime& check_time);

// The scope's four ids, the payload's `bundle_id` and `bundle_revision`
// ("MANAGED_BUNDLE_INCOMPLETE") and the digests of the payload and of the
// whole document ("CREDENTIAL_TARGET_ENVELOPE_INVALID").
Result<BundleFloor> build_candidate_bundle_floor(const json::JsonValue& document,
                                                 const json::JsonValue& payload,
                                                 const ResolvedTargetScope& scope);

// True when the candidate is the stored bundle again, false for no stored
// floor or a higher revision; "MANAGED_BUNDLE_LINK_INVALID" for another
// scope, "MANAGED_BUNDLE_DIGEST_MISMATCH" for a lower revision or an equal
// one that differs.
Result<bool> check_bundle_floor(const BundleFloor* stored, const BundleFloor& candidate);

}  // namespace tessaryn::delivery
