#pragma once

// The bundle against the accepted bundle floor of its installation, and the
// floor and inventory maps a catalog bundle leaves once a member is opened:
// floors raised to the bundle's items, inventories holding when each item
// was first admitted. Inputs are only read; the maps returned are new.

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "delivery/catalog/connection_manifests.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

inline constexpr std::size_t kCredentialMapLimit = 1024;
inline constexpr std::size_t kManifestMapLimit = 256;
inline constexpr std::size_t kRoutingMapLimit = 64;

// True when the bundle is the accepted floor again; false without a floor or
// for a newer revision.
Result<bool> compare_with_bundle_floor(const json::JsonValue& payload,
                                       std::string_view payload_digest,
                                       std::string_view bundle_digest,
                                       const json::JsonValue* stored_floor);

struct InventoryAdmission {
  std::string_view identifying_member;  // member_id, connection_id or catalog_id
  bool same_as_floor = false;
  std::uint64_t bundle_revision = 0;
  std::string_view bundle_digest;
  std::size_t limit = 0;
};

// The journal inventory with records for the keys the bundle admits first.
Result<json::JsonObject> admit_inventory_records(const FloorRecords& new_floors,
                                                 const json::JsonValue& journal_floors,
                                                 const json::JsonValue& journal_inventory,
                                                 const InventoryAdmission& admission);

// The journal floors with the new records put in; entries are never removed.
Result<json::JsonObject> merge_floor_map(const json::JsonValue& journal_floors,
                                         const FloorRecords& new_floors, std::size_t limit);

}  // namespace tessaryn::delivery::catalog
