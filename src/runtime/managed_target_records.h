#pragma once

// Element conversions of the managed-target state: each reads one element of a
// JSON collection, and the collectors below gather them in collection order.
// The first failing element ends a collection with its error and the partial
// result is dropped. Member names are looked up exactly; texts are copied and
// the input is only read.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "runtime/managed_delivery_types.h"

namespace tessaryn::runtime {

// Graph edges of a decrypted credential-target payload: an object with string
// members `from` and `to` (others are not looked at). CREDENTIAL_TARGET_MATERIAL_INVALID.
Result<TargetGraphEdge> read_target_graph_edge(const json::JsonValue& element);
Result<std::vector<TargetGraphEdge>> read_target_graph_edges(const json::JsonArray& edges);

// A pending operation on a credential key, from the journal's `key_records`.
struct PendingKeyOperation {
  std::string provider_key_name;
  std::string state;  // "allocation_pending" or "delete_pending"
  std::optional<std::string> purpose;
  std::optional<std::string> delete_scope;
};
// The failure of a pending key record without its provider key name: the
// reconciliation stops as it does for a key record that stays pending.
struct PendingKeyRecordInvalid {};

// Nothing for a record that is not pending (not an object, no string `state`,
// or another state); the member's name is not used.
Result<std::optional<PendingKeyOperation>, PendingKeyRecordInvalid> read_pending_key_operation(
    std::string_view name, const json::JsonValue& record);
// Keyed by provider key name, in byte order.
Result<std::map<std::string, PendingKeyOperation>, PendingKeyRecordInvalid>
collect_pending_key_operations(const json::JsonObject& key_records);

struct TargetGeneration {
  std::string target_id;
  std::string target_kind;
  std::string credential_contract_id;
  std::string generation_id;
  std::uint64_t generation_revision = 0;
};
// An element of a credential-target envelope floor's `target_generations`.
// CREDENTIAL_TARGET_ENVELOPE_INVALID.
Result<TargetGeneration> read_target_generation(const json::JsonValue& element);
Result<std::vector<TargetGeneration>> read_target_generations(const json::JsonArray& generations);

// A profile of the stored target material's plan, for the authority status.
struct TargetProfileEntry {
  std::string profile_id;
  std::string profile_label;
};
// The ids and labels one listing has seen so far.
struct TargetProfileListing {
  std::set<std::string, std::less<>> profile_ids;
  std::set<std::string, std::less<>> labels;
};
// Non-empty string id and label, neither seen before in the listing.
// MANAGED_TARGET_AUTHORITY_MISMATCH.
Result<TargetProfileEntry> read_target_profile_entry(const json::JsonValue& element,
                                                     TargetProfileListing& listing);
// 1 to 128 entries. MANAGED_TARGET_AUTHORITY_MISMATCH.
Result<std::vector<TargetProfileEntry>> read_target_profile_entries(
    const json::JsonArray& profiles);

// A generation of a credential-target envelope floor held in the journal.
// Errors: "journal target_id is invalid", "credential target generation
// revision is invalid".
Result<std::pair<std::string, std::uint64_t>> read_journal_target_generation(
    const json::JsonValue& element);
// Keyed by target id (a repeated id keeps the last revision).
Result<std::map<std::string, std::uint64_t>> read_journal_target_generations(
    const json::JsonArray& generations);

}  // namespace tessaryn::runtime
