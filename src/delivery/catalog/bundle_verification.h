#pragma once

// An accepted managed bundle of a catalog, checked completely against the
// embedded contracts, the profile signing keyset, the signatures, the time
// and the protected journal, and the facts and journal entries that planning
// a connection and opening a member's credentials take from it. Only reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/catalog/bundle_verifier.h"
#include "delivery/catalog/journal_context.h"
#include "delivery/floor_records.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

inline constexpr std::size_t kMaxBundleBytes = 786432;

struct VerifiedManagedBundle {
  std::string bundle_id;
  std::string catalog_id;
  std::string delivery_mode;
  std::string minimum_delivery_mode;
  std::string provider_key_name;
  json::JsonValue profile_keyset_floor;
  BundleFloor bundle_floor;
  json::JsonValue bundle;
  std::optional<json::JsonValue> delivery_record;
  std::uint64_t bundle_revision = 0;
  json::JsonObject credential_floors;
  json::JsonObject manifest_floors;
  json::JsonObject routing_floors;
  json::JsonObject credential_inventory;
  json::JsonObject manifest_inventory;
  json::JsonObject routing_inventory;
  bool same_as_floor = false;
};

Result<VerifiedManagedBundle> verify_accepted_managed_bundle(
    const ManagedBundleVerifier& verifier, std::string_view bundle_bytes,
    const journal::ProtectedJournal& journal, const DateTime& now);

// The payload's four identifiers are the installation's.
Result<void> check_bundle_link(const json::JsonValue& payload,
                               const ManagedDeliveryJournalContext& context);
// Issued at the server time, windows of 900 s and a day, usable at `now`.
Result<void> check_client_capabilities(const json::JsonValue& payload, const DateTime& now);
// The subscription gives managed access at `now`.
Result<void> check_subscription(const json::JsonValue& payload, const DateTime& now);

}  // namespace tessaryn::delivery::catalog
