/*
 * Compares a bundle with the floor accepted for its installation, and builds the floor and
 * inventory maps the journal would hold afterwards. The comparison comes first, since its answer
 * travels into admission as `same_as_floor`, where a repeated bundle may not bring a new key.
 * Admission needs the journal floors as they stood before the merge, because their keys must match
 * the inventory keys exactly. Both map builders work on a copy, so a failure part way leaves the
 * caller's values unchanged.
 */
#include "delivery/catalog/bundle_floors.h"

#include <array>

#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/shared_checks.h"

namespace tessaryn::delivery::catalog {

namespace {

// A member absent from either side counts as unequal, so two missing ids never pass for a match.
bool member_equal(const json::JsonValue& a, const json::JsonValue& b, std::string_view name) {
  const json::JsonValue* x = a.find(name);
  const json::JsonValue* y = b.find(name);
  return x != nullptr && y != nullptr && *x == *y;
}

}  // namespace

// With a stored revision of 7, a bundle at 6 is a digest mismatch, one at 8 is new (false), and
// one at 7 is true only if both digests and the bundle id match too.
Result<bool> compare_with_bundle_floor(const json::JsonValue& payload,
                                       std::string_view payload_digest,
                                       std::string_view bundle_digest,
                                       const json::JsonValue* stored_floor) {
  if (stored_floor == nullptr) return false;
  constexpr std::array<std::string_view, 4> kScope = {
      "account_device_binding_id", "installation_lineage_id", "device_id", "installation_id"};
  for (std::string_view name : kScope) {
    if (!member_equal(*stored_floor, payload, name)) return code_error(kBundleLinkInvalid);
  }
  // An unreadable revision in the stored floor is a fault of the journal state, while one in the
  // payload makes the bundle incomplete.
  const auto floor_revision = unsigned_member(*stored_floor, "bundle_revision");
  if (!floor_revision) return code_error(kStateUnavailable);
  const auto revision = unsigned_member(payload, "bundle_revision");
  if (!revision) return code_error(kBundleIncomplete);
  if (*revision < *floor_revision) return code_error(kBundleDigestMismatch);
  if (*revision > *floor_revision) return false;
  if (text_member_is(*stored_floor, "bundle_digest", bundle_digest) &&
      text_member_is(*stored_floor, "bundle_payload_digest", payload_digest) &&
      member_equal(*stored_floor, payload, "bundle_id"))
    return true;
  return code_error(kBundleDigestMismatch);
}

Result<json::JsonObject> admit_inventory_records(const FloorRecords& new_floors,
                                                 const json::JsonValue& journal_floors,
                                                 const json::JsonValue& journal_inventory,
                                                 const InventoryAdmission& admission) {
  const json::JsonObject& floors = journal_floors.as_object();
  const json::JsonObject& inventory = journal_inventory.as_object();
  // Equal sizes plus every floor key being present in the inventory means the two key sets are
  // identical.
  if (floors.size() != inventory.size()) return code_error(kStateUnavailable);
  for (const json::JsonMember& entry : floors) {
    if (!inventory.contains(entry.name)) return code_error(kStateUnavailable);
  }
  json::JsonObject result = inventory;
  for (const auto& [key, floor] : new_floors) {
    // A known key keeps its existing record, so the revision and digest of its first admission
    // survive later bundles.
    if (inventory.contains(key)) {
      if (!floors.contains(key)) return code_error(kStateUnavailable);
      continue;
    }
    if (admission.same_as_floor || floors.contains(key)) return code_error(kStateUnavailable);
    const json::JsonValue* binding = floor.find("account_device_binding_id");
    const json::JsonValue* device = floor.find("device_id");
    const json::JsonValue* item = floor.find(admission.identifying_member);
    if (binding == nullptr || device == nullptr || item == nullptr)
      return code_error(kStateUnavailable);
    json::JsonObject record;
    record.insert_or_assign("account_device_binding_id", json::clone_json_value(*binding));
    record.insert_or_assign("device_id", json::clone_json_value(*device));
    record.insert_or_assign(admission.identifying_member, json::clone_json_value(*item));
    record.insert_or_assign("first_bundle_revision",
                            json::JsonValue::from_u64(admission.bundle_revision));
    record.insert_or_assign("admission_bundle_digest", json::JsonValue(admission.bundle_digest));
    result.insert_or_assign(key, json::JsonValue(std::move(record)));
  }
  if (result.size() > admission.limit) return code_error(kStateUnavailable);
  return result;
}

Result<json::JsonObject> merge_floor_map(const json::JsonValue& journal_floors,
                                         const FloorRecords& new_floors, std::size_t limit) {
  json::JsonObject result = journal_floors.as_object();
  for (const auto& [key, floor] : new_floors) {
    // Replaces the record of a known key without comparing versions, so a replayed version has to
    // be refused before this point.
    result.insert_or_assign(key, json::clone_json_value(floor));
  }
  if (result.size() > limit) return code_error(kStateUnavailable);
  return result;
}

}  // namespace tessaryn::delivery::catalog
