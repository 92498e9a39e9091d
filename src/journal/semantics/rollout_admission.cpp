// Rollout admission floors and their completion anchors describe one account,
// one device and the current installation; account state exists only beside a
// current installation; floors only move forward.

#include <array>
#include <string>
#include <unordered_set>

#include "journal/semantics/semantic_checks.h"

namespace tessaryn::journal::semantics {

namespace {

// The members on which a floor and its completion anchor must agree inside one record.
// validate_rollout_admission_state compares all ten, so a member left out of this list can differ
// between the two without a violation. The array size is part of the rule: with fewer names than
// the size, the rest become empty names.
constexpr std::array<std::string_view, 10> kListedAdmissionMembers = {"schema_version",
                                                                      "account_id_hash",
                                                                      "device_id",
                                                                      "installation_id",
                                                                      "requested_kind",
                                                                      "installation_observation",
                                                                      "package_identity_digest",
                                                                      "authority_revision",
                                                                      "authority_state_digest",
                                                                      "outcome"};

// Every map named here has to be absent or empty while no installation record is current;
// validate_account_state walks the list. A new map that holds account state is covered by that
// rule only once it is named here.
constexpr std::array<std::string_view, 15> kAccountStateMaps = {
    "credential_floors",
    "manifest_floors",
    "routing_floors",
    "bundle_floors",
    "credential_inventory",
    "manifest_inventory",
    "routing_inventory",
    "key_records",
    "delivery_records",
    "staged_bundles",
    "rollout_admission_floors",
    "rollout_admission_completion_anchors",
    "credential_target_envelope_floors",
    "managed_online_freshness_completions",
    "credential_target_delivery_anchors"};

// Equal sizes and one pass settle the matter while names are unique. The second pass counts if a
// name could repeat: {x, x} against {x, y} gets through the first loop and fails on y in the
// second.
bool same_keys(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  for (const json::JsonMember& entry : a) {
    if (!b.contains(entry.name)) return false;
  }
  for (const json::JsonMember& entry : b) {
    if (!a.contains(entry.name)) return false;
  }
  return true;
}

}  // namespace

// Checks the pair of maps as a whole first, then each floor with its anchor, and answers the first
// violation. A record without rollout maps passes at once, so the current installation is looked
// up only when there is something to compare with it.
Result<void> validate_rollout_admission_state(const JsonValue& record) {
  const auto maps = TRY(rollout_admission_maps(record));
  if (!maps) return ok();
  if (!same_keys(*maps->floors, *maps->anchors)) {
    return violation("rollout admission floor/anchor keysets differ");
  }
  const JsonValue* current = TRY(current_installation_record(record));
  const std::string_view current_device = TRY(journal_text_member(*current, "device_id"));

  // Both collect across the whole loop, since the rules on stages and on the account concern all
  // floors together. They hold views of text in the record, which outlives the call.
  std::unordered_set<std::string_view> stages;
  std::optional<std::string_view> account;
  for (const json::JsonMember& entry : *maps->floors) {
    const JsonValue& floor = entry.value;
    const JsonValue* anchor = maps->anchors->find(entry.name);
    // The keyset comparison has already shown that this name exists, but the pointer is
    // dereferenced below, so the lookup keeps its own guard.
    if (anchor == nullptr) return violation("rollout admission completion anchor is missing");
    const std::string_view key(entry.name);
    // The key is rebuilt from the floor and from the anchor separately, so neither value can sit
    // under the key of another scope.
    if (TRY(rollout_admission_map_key(floor)) != key ||
        TRY(rollout_admission_map_key(*anchor)) != key) {
      return violation("rollout admission map key does not match value scope");
    }
    TRY(require_current_installation_scope(record, floor));
    if (!journal_members_agree(floor, *anchor, kListedAdmissionMembers)) {
      return violation("rollout admission floor/anchor values differ");
    }
    const std::string_view stage = TRY(journal_text_member(floor, "requested_kind"));
    // The set refuses a second insert of the same text. Two floors with different map keys but one
    // requested_kind therefore fail at the second one.
    if (!stages.insert(stage).second) return violation("duplicate rollout admission stage");
    if (TRY(journal_text_member(floor, "device_id")) != current_device) {
      return violation("rollout admission device does not match current installation");
    }
    const std::string_view installation = TRY(journal_text_member(floor, "installation_id"));
    const JsonValue* observation = floor.find("installation_observation");
    if (observation == nullptr) return violation("rollout admission observation is missing");
    // The observation carries an installation id of its own, which has to name the same
    // installation as the floor around it.
    if (TRY(journal_text_member(*observation, "installation_id")) != installation) {
      return violation("rollout admission observation installation mismatch");
    }
    const std::string_view account_hash = TRY(journal_text_member(floor, "account_id_hash"));
    // The first floor fixes the account and the later ones are held to it: hashes A, A, B pass
    // twice and fail at the third.
    if (account && *account != account_hash) {
      return violation("rollout admission account scope mismatch");
    }
    account = account_hash;
  }
  return ok();
}

// Works in two modes. If some installation record is current, each current one must carry the id
// of the pointer and the account maps are not looked at. If none is current, the account maps must
// all be empty.
Result<void> validate_account_state(const JsonValue& record) {
  const std::string_view pointer = TRY(read_current_installation_id(record));
  const JsonObject* records = TRY(journal_installation_records(record));
  bool any_current = false;
  for (const json::JsonMember& entry : *records) {
    if (!is_current_installation(entry.value)) continue;
    any_current = true;
    if (!is_text(entry.value.find("installation_id"), pointer)) {
      return violation("current installation pointer mismatch");
    }
  }
  if (any_current) return ok();
  for (const std::string_view name : kAccountStateMaps) {
    const JsonObject* map = as_object(record.find(name));
    if (map != nullptr && !map->empty()) {
      return violation("journal account state lacks current installation");
    }
  }
  return ok();
}

namespace {

// The listed members without the two that describe the package and the
// installation as observed: those may change at an unchanged revision.
constexpr std::array<std::string_view, 8> kRevisionBoundMembers = {
    "schema_version",         "account_id_hash", "device_id",
    "installation_id",        "requested_kind",  "authority_revision",
    "authority_state_digest", "outcome"};

// Asked only once two floors are known to have the same revision. A true answer then means that
// the floor's content moved while its revision stood still.
bool differs_outside_identity_fields(const JsonValue& a, const JsonValue& b) {
  for (const std::string_view name : kRevisionBoundMembers) {
    if (!members_equal(a, name, b, name)) return true;
  }
  return false;
}

}  // namespace

Result<void> validate_rollout_admission_transition(const JsonValue& previous,
                                                   const JsonValue& next) {
  const JsonValue& before = *TRY(journal_record_object(previous));
  const JsonValue& after = *TRY(journal_record_object(next));
  const auto maps = TRY(rollout_admission_maps(before));
  const auto next_maps = TRY(rollout_admission_maps(after));
  if (!maps) return ok();
  // Tested before the pointers are compared, so even a change of installation may not drop the
  // maps altogether.
  if (!next_maps) return violation("rollout admission state was removed after introduction");
  const std::string_view pointer = TRY(read_current_installation_id(before));
  const std::string_view next_pointer = TRY(read_current_installation_id(after));
  // After a change of installation the old floors are not compared with the new ones, and
  // revisions may start again from any value. The one demand is that no floor of the former
  // installation stays behind.
  if (pointer != next_pointer) {
    if (has_installation_record(*next_maps->floors, pointer)) {
      return violation("installation reset retained old rollout admission state");
    }
    return ok();
  }
  // Walks the previous floors only. A scope that first appears in the next record is not seen
  // here.
  for (const json::JsonMember& entry : *maps->floors) {
    const JsonValue* kept = next_maps->floors->find(entry.name);
    if (kept == nullptr) return violation("current rollout admission scope was removed");
    const auto revision = non_negative_integer(entry.value.find("authority_revision"));
    const auto next_revision = non_negative_integer(kept->find("authority_revision"));
    if (!revision || !next_revision)
      return violation("rollout admission floor revision is invalid");
    // With a previous revision of 7, a next revision of 6 fails and 8 passes whatever else
    // changed. At 7 again, a new package_identity_digest passes, while a new outcome is refused.
    if (*next_revision < *revision) return violation("rollout admission floor rolled back");
    if (*next_revision == *revision && differs_outside_identity_fields(*kept, entry.value)) {
      return violation("equal rollout admission floor changed");
    }
  }
  return ok();
}

}  // namespace tessaryn::journal::semantics
