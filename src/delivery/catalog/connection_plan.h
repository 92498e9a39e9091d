#pragma once

// The members a managed connection may try, in order: the route of the
// connection in a verified catalog bundle, filtered by the manifest's
// capabilities, the user's local policy and the transports this system runs.

#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/catalog/bundle_verifier.h"
#include "delivery/managed_connection_plan.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

Result<ManagedConnectionPlan> resolve_managed_connection(const ManagedBundleVerifier& verifier,
                                                         std::string_view bundle_bytes,
                                                         std::string_view connection_id,
                                                         const json::JsonValue& local_policy,
                                                         const journal::ProtectedJournal& journal,
                                                         const DateTime& now);

// Whether a member with these capabilities may be used with the policy.
Result<bool> local_policy_allowed(const json::JsonValue& local_policy,
                                  const json::JsonValue& capabilities);

}  // namespace tessaryn::delivery::catalog
