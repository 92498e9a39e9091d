#pragma once

// The signed connection manifests of a catalog bundle: order, catalog,
// thirty-day window, signature, members, execution variants and version
// floor; and the table of the execution variants this system runs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/catalog/journal_context.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

struct ManifestConnection {
  std::size_t member_count = 0;
  std::unordered_map<std::string, std::string> member_transports;  // member id -> transport
};

// Connection id -> its manifest's members.
using ManifestIndex = std::unordered_map<std::string, ManifestConnection>;

// Scope key -> floor record, ordered by key.
using FloorRecords = std::map<std::string, json::JsonValue, std::less<>>;

struct VerifiedManifests {
  ManifestIndex index;
  FloorRecords floors;  // manifestFloor records by connection scope key
};

Result<VerifiedManifests> verify_connection_manifests(const json::JsonArray& manifests,
                                                      const json::JsonValue& keyset_payload,
                                                      const ManagedDeliveryJournalContext& context,
                                                      const DateTime& now,
                                                      std::string_view catalog_id);

// The texts a manifest member names its execution variant by, read from
// the member; "MANIFEST_SIGNATURE_INVALID" when one is missing.
struct ExecutionVariantNames {
  std::string_view transport;
  std::string_view variant_id;
  std::string_view credential_contract_id;
  const json::JsonValue* variant = nullptr;
};
Result<ExecutionVariantNames> read_execution_variant_names(const json::JsonValue& member);

// The member's transport, variant and credential contract name a row of the
// legacy execution variant table, and its graph and single node are the row's.
Result<void> check_execution_variant(const json::JsonValue& member);

bool is_caskline_credential_contract(std::string_view contract_id);

}  // namespace tessaryn::delivery::catalog
