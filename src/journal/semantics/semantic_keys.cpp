// Every journal map stores an entry under a key formed from the entry's own
// members; bindings and lineages must agree across all maps; the current
// installation's record and secrecy floor survive every commit.

#include <array>
#include <string>
#include <unordered_set>

#include "journal/semantics/semantic_checks.h"

namespace tessaryn::journal::semantics {

namespace {

// Shared by check_keys and validate_key_record_keys, so both ways of building a key fail with the
// same text.
constexpr std::string_view kKeyMismatch = "duplicate or mismatched journal semantic key";

// One buffer for the whole walk: the map keys are compared, never kept.
Result<void> check_keys(const JsonObject& map, std::span<const KeyPart> parts) {
  std::string built;
  for (const json::JsonMember& entry : map) {
    // append_map_key adds to the end of the buffer, so text left from the previous entry would
    // spoil the next key.
    built.clear();
    TRY(append_map_key(entry.value, parts, built));
    if (built != std::string_view(entry.name)) return violation(kKeyMismatch);
  }
  return ok();
}

// Parts are joined in the order listed, and the separator belongs to the prefix of each later
// part. An entry with binding b1, device d1 and connection c1 must be stored under
// "binding=b1|device=d1|connection=c1". Changing a prefix or the order makes keys already stored
// fail.
constexpr std::array<KeyPart, 3> kConnectionKey = {{
    {"binding=", "account_device_binding_id"},
    {"|device=", "device_id"},
    {"|connection=", "connection_id"},
}};
constexpr std::array<KeyPart, 3> kCatalogKey = {{
    {"binding=", "account_device_binding_id"},
    {"|device=", "device_id"},
    {"|catalog=", "catalog_id"},
}};
constexpr std::array<KeyPart, 3> kInstallationScopeKey = {{
    {"binding=", "account_device_binding_id"},
    {"|device=", "device_id"},
    {"|installation=", "installation_id"},
}};
constexpr std::array<KeyPart, 3> kMemberKey = {{
    {"binding=", "account_device_binding_id"},
    {"|device=", "device_id"},
    {"|member=", "member_id"},
}};
// Starts at the device, with no binding and no leading separator. append_key_record_key relies on
// this when it puts its own optional binding in front.
constexpr std::array<KeyPart, 2> kInstallationRecordKey = {{
    {"device=", "device_id"},
    {"|installation=", "installation_id"},
}};
// The transition is part of the key, so one binding, device and installation can have entries
// under several transitions. Code that wants the staged bundles of a scope has to scan for them
// instead of looking up one key.
constexpr std::array<KeyPart, 4> kStagedBundleKey = {{
    {"binding=", "account_device_binding_id"},
    {"|device=", "device_id"},
    {"|installation=", "installation_id"},
    {"|transition=", "transition_id"},
}};

// In these four states a key record is filed under its pending_key_handle; in any other state it
// is filed under its key_id. Moving a state into or out of this list changes the key expected for
// records in that state.
bool is_pending_key_state(std::string_view state) {
  return state == "pending_proof" || state == "allocation_pending" ||
         state == "pending_owner_approval" || state == "pending_rotation_request";
}

// Builds a key whose form depends on the entry. A bound record with key k1 gives
// "binding=b1|device=d1|installation=i1|key=k1"; an unbound one in a pending state with handle h1
// gives "device=d1|installation=i1|pending=h1".
Result<void> append_key_record_key(const JsonValue& key_record, std::string& out) {
  // The binding is read as an optional text, so a record without one simply gets a shorter key.
  // The separator follows the value here because the next part begins with a bare "device=".
  if (const auto binding = text_member(key_record, "account_device_binding_id")) {
    out.append("binding=").append(*binding).append("|");
  }
  TRY(append_map_key(key_record, kInstallationRecordKey, out));
  const std::string_view state = TRY(journal_text_member(key_record, "state"));
  if (is_pending_key_state(state)) {
    out.append("|pending=").append(TRY(journal_text_member(key_record, "pending_key_handle")));
  } else {
    out.append("|key=").append(TRY(journal_text_member(key_record, "key_id")));
  }
  return ok();
}

// Maps whose entries all take part in the binding check. key_records is left out because its
// entries may lack a binding; validate_device_account_bindings handles it by itself.
constexpr std::array<std::string_view, 9> kBindingMaps = {
    "credential_floors", "manifest_floors",      "routing_floors",
    "bundle_floors",     "credential_inventory", "manifest_inventory",
    "routing_inventory", "delivery_records",     "staged_bundles"};
constexpr std::array<std::string_view, 3> kLineageMaps = {"bundle_floors", "delivery_records",
                                                          "staged_bundles"};
// Read through optional_map by both the binding and the lineage walk, so a record that has none of
// these maps still passes.
constexpr std::array<std::string_view, 3> kAuthorityMaps = {"credential_target_envelope_floors",
                                                            "managed_online_freshness_completions",
                                                            "credential_target_delivery_anchors"};

// An optional map: absent is skipped, anything but an object is refused.
Result<const JsonObject*> optional_map(const JsonValue& record, std::string_view name) {
  const JsonValue* map = record.find(name);
  // Absence is a success that carries a null pointer, so callers have to test for null before they
  // iterate. The cast gives the result a pointer of the right type.
  if (map == nullptr) return static_cast<const JsonObject*>(nullptr);
  if (!map->is_object()) return member_violation(name);
  return &map->as_object();
}

}  // namespace

Result<void> validate_connection_keys(const JsonObject& map) {
  return check_keys(map, kConnectionKey);
}
Result<void> validate_catalog_keys(const JsonObject& map) { return check_keys(map, kCatalogKey); }
Result<void> validate_installation_scope_keys(const JsonObject& map) {
  return check_keys(map, kInstallationScopeKey);
}
Result<void> validate_member_keys(const JsonObject& map) { return check_keys(map, kMemberKey); }
Result<void> validate_installation_record_keys(const JsonObject& map) {
  return check_keys(map, kInstallationRecordKey);
}
Result<void> validate_staged_bundle_keys(const JsonObject& map) {
  return check_keys(map, kStagedBundleKey);
}

// check_keys takes one fixed list of parts for a whole map. Here the parts depend on the state and
// binding of each entry, so the loop is repeated with append_key_record_key.
Result<void> validate_key_record_keys(const JsonObject& map) {
  std::string built;
  for (const json::JsonMember& entry : map) {
    built.clear();
    TRY(append_key_record_key(entry.value, built));
    if (built != std::string_view(entry.name)) return violation(kKeyMismatch);
  }
  return ok();
}

// Complements the key checks. Entries for b1 and b2 on the same device d1 and installation i1 have
// different, correct map keys, yet both give the pair "d1|i1", and the second insert fails.
Result<void> validate_single_binding_per_device_installation(const JsonObject& map) {
  std::unordered_set<std::string> seen;
  for (const json::JsonMember& entry : map) {
    const std::string_view device = TRY(journal_text_member(entry.value, "device_id"));
    const std::string_view installation = TRY(journal_text_member(entry.value, "installation_id"));
    std::string pair;
    pair.reserve(device.size() + 1 + installation.size());
    // The separator keeps the two ids apart: without it "ab" with "c" and "a" with "bc" would give
    // the same text.
    pair.append(device).append("|").append(installation);
    if (!seen.insert(std::move(pair)).second) {
      return violation("multiple account bindings for device installation");
    }
  }
  return ok();
}

// One DeviceBindingMap is carried through all four walks, so an entry is held against what the
// other maps said and not just against its own map. Splitting it per map would lose that.
Result<void> validate_device_account_bindings(const JsonValue& record) {
  DeviceBindingMap bindings;
  for (const std::string_view name : kBindingMaps) {
    for (const json::JsonMember& entry : *TRY(journal_object_member(record, name))) {
      TRY(record_device_binding(bindings, entry.value));
    }
  }
  for (const std::string_view name : kAuthorityMaps) {
    const JsonObject* map = TRY(optional_map(record, name));
    if (map == nullptr) continue;
    for (const json::JsonMember& entry : *map) TRY(record_device_binding(bindings, entry.value));
  }
  for (const json::JsonMember& entry : *TRY(journal_installation_records(record))) {
    // Only records in state current_bound contribute a binding; installation records in other
    // states are passed over.
    if (member_is(entry.value, "state", "current_bound")) {
      TRY(record_device_binding(bindings, entry.value));
    }
  }
  for (const json::JsonMember& entry : *TRY(journal_object_member(record, "key_records"))) {
    // Tests for presence, not for a valid text, so a member that is present with the wrong type
    // still reaches record_device_binding.
    if (entry.value.find("account_device_binding_id") != nullptr) {
      TRY(record_device_binding(bindings, entry.value));
    }
  }
  return ok();
}

// Same method as the binding check, with one LineageMap shared by all walks but fewer maps as
// sources.
Result<void> validate_device_installation_lineages(const JsonValue& record) {
  LineageMap lineages;
  for (const std::string_view name : kLineageMaps) {
    for (const json::JsonMember& entry : *TRY(journal_object_member(record, name))) {
      TRY(record_installation_lineage(lineages, entry.value));
    }
  }
  for (const std::string_view name : kAuthorityMaps) {
    const JsonObject* map = TRY(optional_map(record, name));
    if (map == nullptr) continue;
    for (const json::JsonMember& entry : *map) {
      TRY(record_installation_lineage(lineages, entry.value));
    }
  }
  for (const json::JsonMember& entry : *TRY(journal_installation_records(record))) {
    // Here the test is whether the record is current, not whether its state is current_bound as in
    // the binding walk, and a current record without a lineage is skipped.
    if (is_current_installation(entry.value) &&
        entry.value.find("installation_lineage_id") != nullptr) {
      TRY(record_installation_lineage(lineages, entry.value));
    }
  }
  for (const json::JsonMember& entry : *TRY(journal_object_member(record, "key_records"))) {
    if (entry.value.find("installation_lineage_id") != nullptr) {
      TRY(record_installation_lineage(lineages, entry.value));
    }
  }
  return ok();
}

// Compares the current installation's record before and after, and only while the pointer stays
// the same. With a new pointer there is no earlier floor to hold the record to.
Result<void> validate_current_installation_transition(const JsonValue& previous,
                                                      const JsonValue& next) {
  const JsonValue* before = previous.find("journal_record");
  if (before == nullptr || !before->is_object()) return member_violation("journal_record");
  const JsonValue* after = next.find("journal_record");
  if (after == nullptr || !after->is_object()) return member_violation("journal_record");
  const auto previous_pointer = text_member(*before, "current_installation_id");
  const auto next_pointer = text_member(*after, "current_installation_id");
  if (!previous_pointer || !next_pointer) return violation("current installation id is invalid");
  if (*previous_pointer != *next_pointer) return ok();

  const JsonObject* previous_records = TRY(journal_installation_records(*before));
  const JsonObject* next_records = TRY(journal_installation_records(*after));
  const JsonValue* kept = find_installation_record(*previous_records, *previous_pointer);
  const JsonValue* successor = find_installation_record(*next_records, *next_pointer);
  // Checked before the previous record is considered, so the next document must have its current
  // record even when the previous one had none.
  if (successor == nullptr) return violation("current installation record is missing");
  // A missing previous record is accepted only if the previous map was empty. If it held other
  // installations but not the one pointed to, the transition fails.
  if (kept == nullptr) {
    // The installation's first record is being added.
    if (previous_records->empty()) return ok();
    return violation("current installation record is missing");
  }
  const std::string_view floor = TRY(journal_text_member(*kept, "minimum_delivery_mode"));
  const std::string_view next_floor = TRY(journal_text_member(*successor, "minimum_delivery_mode"));
  // Staying put is allowed for both modes, and the one move is from legacy_plaintext up to
  // envelope_enforced. The way back is refused, and so is any value outside these two, even when
  // it is unchanged.
  const bool allowed = (floor == "envelope_enforced" && next_floor == "envelope_enforced") ||
                       (floor == "legacy_plaintext" &&
                        (next_floor == "legacy_plaintext" || next_floor == "envelope_enforced"));
  if (!allowed) return violation("installation secrecy floor regressed");
  return ok();
}

}  // namespace tessaryn::journal::semantics
