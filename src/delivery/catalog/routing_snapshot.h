#pragma once

// The routing snapshot of a catalog bundle: its window, signature and
// version floor, and the route rules that make it agree exactly with the
// bundle's manifests and credential envelopes, so that a connection plan can
// take a route's members in array order.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/catalog/connection_manifests.h"
#include "delivery/catalog/credential_envelopes.h"
#include "delivery/catalog/journal_context.h"
#include "delivery/managed_connection_plan.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

// The routingFloor record of the snapshot.
Result<json::JsonValue> verify_routing_snapshot(const json::JsonValue& snapshot,
                                                const json::JsonValue& keyset_payload,
                                                const ManagedDeliveryJournalContext& context,
                                                const DateTime& now, std::string_view catalog_id,
                                                const ManifestIndex& manifests,
                                                const EnvelopeIndex& envelopes);

Result<void> check_routing_version(std::uint64_t routing_version, std::string_view digest,
                                   const json::JsonValue* stored);

// A strictly increasing list of failure class names.
Result<void> check_retryable_failures(const json::JsonValue& member_route);

std::size_t count_enabled_members(const json::JsonArray& members);

struct RouteMemberKey {
  std::uint64_t group_order = 0;
  std::uint64_t member_order = 0;
  std::string_view member_id;
};
// The previous key is not below the current one.
bool route_member_not_after(const RouteMemberKey& previous, const RouteMemberKey& current);

// One failure class name; "ROUTING_SIGNATURE_INVALID" for anything else.
Result<RetryableFailure> parse_retryable_failure(const json::JsonValue& value);

}  // namespace tessaryn::delivery::catalog
