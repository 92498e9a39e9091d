// The rules a successor record must keep beyond the chain itself: the
// installation pointer moves only by a complete reset, and every family of
// state moves only in the directions its own check allows.

#include <array>

#include <fmt/format.h>

#include "journal/semantics/semantic_checks.h"

namespace tessaryn::journal::semantics {

namespace {

// A record of `records` matching the predicate.
template <class Predicate>
bool any_installation(const JsonObject& records, Predicate matches) {
  // The search goes by the members inside each record and ignores the map key. An empty map
  // matches nothing.
  for (const json::JsonMember& entry : records) {
    if (matches(entry.value)) return true;
  }
  return false;
}

// The old current record O is retired towards the new pointer and a reset
// installation of the same device takes its place, in the same record.
bool is_atomic_reset(const JsonValue& old_current, std::string_view pointer,
                     std::string_view next_pointer, const JsonObject& next_records) {
  // Example: the pointer moves from i1 to i2 and the old record has device d1. The next map must
  // then hold i1 on d1, retired, with replacement i2. It must also hold i2 on d1, current, with
  // origin reset and predecessor i1.
  const bool retired = any_installation(next_records, [&](const JsonValue& tombstone) {
    return members_equal(tombstone, "device_id", old_current, "device_id") &&
           member_is(tombstone, "installation_id", pointer) &&
           member_is(tombstone, "state", "retired") &&
           member_is(tombstone, "replacement_installation_id", next_pointer);
  });
  // The successor has to point back at the old installation just as the tombstone points forward,
  // so one half of the link cannot stand for both.
  const bool replaced = any_installation(next_records, [&](const JsonValue& successor) {
    return members_equal(successor, "device_id", old_current, "device_id") &&
           member_is(successor, "installation_id", next_pointer) &&
           is_current_installation(successor) && member_is(successor, "origin", "reset") &&
           member_is(successor, "lineage_predecessor_installation_id", pointer);
  });
  return retired && replaced;
}

// The order of these names decides which inventory is reported when several have lost a record.
constexpr std::array<std::string_view, 3> kInventories = {
    "credential_inventory", "manifest_inventory", "routing_inventory"};

}  // namespace

// Compares the pointers first and searches the installation maps only when they differ. The two
// documents are read together, since a reset is proved by the old current record in one and its
// two successors in the other.
Result<void> validate_installation_pointer_transition(const JsonValue& previous,
                                                      const JsonValue& next) {
  const JsonValue* before = member(previous, "journal_record");
  const JsonValue* after = member(next, "journal_record");
  const auto pointer = text_of(member(before, "current_installation_id"));
  if (!pointer) return member_violation("current_installation_id");
  const auto next_pointer = text_of(member(after, "current_installation_id"));
  if (!next_pointer) return member_violation("current_installation_id");
  // An unchanged pointer needs no reset, so the installation maps are not even read here.
  if (*pointer == *next_pointer) return ok();
  const JsonObject* records = as_object(member(before, "installation_records"));
  if (records == nullptr) return member_violation("installation_records");
  const JsonObject* next_records = as_object(member(after, "installation_records"));
  if (next_records == nullptr) return member_violation("installation_records");
  // The record that is left behind must have been current in the previous document and carry the
  // old pointer as its installation_id. A pointer that named no current record therefore cannot be
  // moved.
  const bool reset = any_installation(*records, [&](const JsonValue& old_current) {
    return member_is(old_current, "installation_id", *pointer) &&
           is_current_installation(old_current) &&
           is_atomic_reset(old_current, *pointer, *next_pointer, *next_records);
  });
  if (!reset) return violation("current installation pointer changed without atomic reset");
  return ok();
}

// Keeps the inventories append-only while the pointer stands still: old entries must survive
// unchanged, and new ones may join them.
Result<void> validate_inventory_retention(const JsonValue& previous, const JsonValue& next) {
  const JsonValue* before = member(previous, "journal_record");
  const JsonValue* after = member(next, "journal_record");
  // A reset may replace the inventories.
  if (!equal_or_null(member(before, "current_installation_id"),
                     member(after, "current_installation_id"))) {
    // This exit relies on validate_installation_pointer_transition having run first, which lets
    // the pointer differ only after a complete reset.
    return ok();
  }
  for (const std::string_view name : kInventories) {
    if (before == nullptr || !before->is_object()) return member_violation("journal_record");
    const JsonObject* inventory = as_object(before->find(name));
    if (inventory == nullptr) return member_violation(name);
    if (after == nullptr || !after->is_object()) return member_violation("journal_record");
    const JsonObject* next_inventory = as_object(after->find(name));
    if (next_inventory == nullptr) return member_violation(name);
    // The lookup goes from the old map to the new one, so additions pass. With old entries a and
    // b, a next map of a, b and c is accepted, while a and c fails at b.
    for (const json::JsonMember& entry : *inventory) {
      const JsonValue* kept = next_inventory->find(entry.name);
      // The whole value is compared, so changing a single member of an entry counts the same as
      // removing it.
      if (kept == nullptr || !json::json_values_equal(entry.value, *kept)) {
        return std::unexpected(fmt::format("{} record was removed or changed", name));
      }
    }
  }
  return ok();
}

// The pointer check must stay first. The inventory check skips its work on a changed pointer, and
// the key checks use the pointer pair to tell a reset from an ordinary commit; both count on the
// move having been proved here.
Result<void> validate_journal_transition_rules(const JsonValue& previous, const JsonValue& next) {
  TRY(validate_installation_pointer_transition(previous, next));
  TRY(validate_registration_receipt_anchor_transition(previous, next));
  TRY(validate_profile_keyset_floor_transition(previous, next));
  TRY(validate_rollout_admission_transition(previous, next));
  TRY(validate_credential_target_authority_transition(previous, next));
  TRY(validate_current_installation_transition(previous, next));
  TRY(validate_inventory_retention(previous, next));
  return validate_key_record_transition(previous, next);
}

}  // namespace tessaryn::journal::semantics
