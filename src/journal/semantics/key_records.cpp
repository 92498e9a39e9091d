// Device credential key records: unique names, handles and server ids, at most
// one current and one pending key per device installation, and the moves one
// commit may make to them.

#include <string>
#include <unordered_set>

#include "journal/semantics/semantic_checks.h"

namespace tessaryn::journal::semantics {

namespace {

// The place a key takes on its device installation. A key with kNone is not counted towards either
// limit.
enum class KeySlot { kCurrent, kPending, kNone };

// States not listed here, such as retired, revoked or delete_pending, take no place, so several
// such keys can remain beside a current one.
KeySlot slot_of_state(std::string_view state) {
  if (state == "active" || state == "recovery_required") return KeySlot::kCurrent;
  if (state == "allocation_pending" || state == "pending_owner_approval" ||
      state == "pending_rotation_request" || state == "pending_proof") {
    return KeySlot::kPending;
  }
  return KeySlot::kNone;
}

}  // namespace

// Goes through the map once and remembers what it has seen in five sets; a failed insert is the
// duplicate. Names, handles and server ids must be unique across the whole map, while the current
// and pending limits apply per slot.
Result<void> validate_key_record_uniqueness(const JsonObject& key_records) {
  // Views are enough for these three sets because the text belongs to key_records, which outlives
  // the call. The slot keys below are put together per entry and need strings of their own.
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::string_view> handles;
  std::unordered_set<std::string_view> key_ids;
  std::unordered_set<std::string> current;
  std::unordered_set<std::string> pending;
  for (const json::JsonMember& entry : key_records) {
    const JsonValue& key = entry.value;
    const std::string_view name = TRY(journal_text_member(key, "provider_key_name"));
    if (!names.insert(name).second) return violation("duplicate journal provider key name");
    // Handle and server id are optional. A record without one adds nothing to the set, so many
    // records may lack it.
    if (const auto handle = text_member(key, "pending_key_handle")) {
      if (!handles.insert(*handle).second) {
        return violation("duplicate journal pending key handle");
      }
    }
    if (const auto key_id = text_member(key, "key_id")) {
      if (!key_ids.insert(*key_id).second) return violation("duplicate journal server key id");
    }
    // The slot reads binding, device, installation: a key without a binding on device d1 and
    // installation i1 gives "unbound|d1|i1", and with binding b1 it gives "b1|d1|i1". Device,
    // installation and state are required even for keys that take no place.
    std::string slot(text_member(key, "account_device_binding_id").value_or("unbound"));
    slot.append("|").append(TRY(journal_text_member(key, "device_id")));
    slot.append("|").append(TRY(journal_text_member(key, "installation_id")));
    const std::string_view state = TRY(journal_text_member(key, "state"));
    // Current and pending keys go into separate sets, so an active key and one in pending_proof
    // can share a slot. An active key and a recovery_required one cannot, since both count as
    // current.
    switch (slot_of_state(state)) {
      case KeySlot::kCurrent:
        if (!current.insert(std::move(slot)).second) {
          return violation("multiple current keys for device installation");
        }
        break;
      case KeySlot::kPending:
        if (!pending.insert(std::move(slot)).second) {
          return violation("multiple pending keys for device installation");
        }
        break;
      case KeySlot::kNone:
        break;
    }
  }
  return ok();
}

namespace {

// What the checks of one commit share: the previous record and the installation pointers before
// and after. It borrows from both documents and must not outlive them.
struct KeyTransition {
  const JsonValue& previous_record;
  const JsonValue* previous_pointer;
  const JsonValue* next_pointer;
};

// Looks for the provider key name inside the records, so moving a key to another map key counts
// neither as a removal nor as an addition.
bool has_provider_name(const JsonObject& keys, const JsonValue& key) {
  for (const json::JsonMember& entry : keys) {
    if (members_equal(entry.value, "provider_key_name", key, "provider_key_name")) return true;
  }
  return false;
}

// A next record continues a previous one by provider name, or by the
// previous record's pending handle or server key id where it has one.
bool corresponds(const JsonValue& before, const JsonValue& after) {
  // The name alone is not enough to pair records. A next record that keeps the handle or server id
  // under a new provider name is still paired, so check_changed_key gets to compare it.
  if (members_equal(before, "provider_key_name", after, "provider_key_name")) return true;
  const JsonValue* handle = before.find("pending_key_handle");
  if (handle != nullptr && equal_or_null(after.find("pending_key_handle"), handle)) return true;
  const JsonValue* key_id = before.find("key_id");
  return key_id != nullptr && equal_or_null(after.find("key_id"), key_id);
}

// Deletion takes two commits. The first turns the key into a delete_pending record, judged by
// check_new_delete_intent; the second drops that record and is judged here against the scope the
// intent wrote down.
Result<void> check_removed_key(const KeyTransition& t, const JsonValue& removed) {
  if (!member_is(removed, "state", "delete_pending")) {
    return violation("credential provider key removed without delete intent");
  }
  const std::string_view scope = TRY(journal_text_member(removed, "delete_scope"));
  if (scope == "installation_reset") {
    // For a reset, the commit that drops the key must also move the pointer. If the removed record
    // names installation i1 and replacement i2, the pointer has to go from i1 to i2 in this same
    // commit.
    if (!equal_or_null(removed.find("installation_id"), t.previous_pointer) ||
        !equal_or_null(removed.find("replacement_installation_id"), t.next_pointer)) {
      return violation("installation reset did not select replacement");
    }
  } else if (scope == "key_only") {
    if (!equal_or_null(t.previous_pointer, t.next_pointer)) {
      return violation("key-only deletion changed installation pointer");
    }
  } else {
    return violation("unknown completed credential delete scope");
  }
  return ok();
}

bool is_register_state(const JsonValue& key, std::string_view state) {
  return member_is(key, "state", state) && member_is(key, "purpose", "register");
}

// Tries the permitted cases in turn: no capability on either side, the same one on both, a refresh
// while approval is pending, and its removal on activation. Anything else falls through to the
// violation.
Result<void> check_enrollment_capability(const JsonValue& before, const JsonValue& after) {
  const JsonValue* capability = before.find("enrollment_capability");
  const JsonValue* next_capability = after.find("enrollment_capability");
  if (capability == nullptr && next_capability == nullptr) return ok();
  if (capability != nullptr && next_capability != nullptr &&
      json::json_values_equal(*capability, *next_capability)) {
    return ok();
  }
  // The refresh is proved by building the expected record: a copy of the old one with the new
  // capability put in must equal the next record. A commit that refreshes the capability and also
  // sets a key_id therefore fails.
  if (is_register_state(before, "pending_owner_approval") &&
      is_register_state(after, "pending_owner_approval")) {
    JsonValue refreshed = json::clone_json_value(before);
    refreshed.as_object().insert_or_assign(
        "enrollment_capability",
        next_capability != nullptr ? json::clone_json_value(*next_capability) : JsonValue());
    if (!json::json_values_equal(refreshed, after)) {
      return violation("credential enrollment capability refresh changed unrelated fields");
    }
    return ok();
  }
  // Outside pending approval a capability can be dropped by a record that is active afterwards,
  // but it cannot be added or replaced.
  if (capability != nullptr && next_capability == nullptr && member_is(after, "state", "active")) {
    return ok();
  }
  return violation(
      "credential enrollment capability changed outside pending approval or activation");
}

// Binding and lineage are written once and together. After that they stay as they are through
// later states, including delete_pending.
Result<void> check_binding_and_lineage(const JsonValue& before, const JsonValue& after) {
  const auto binding = text_member(before, "account_device_binding_id");
  const auto lineage = text_member(before, "installation_lineage_id");
  const auto next_binding = text_member(after, "account_device_binding_id");
  const auto next_lineage = text_member(after, "installation_lineage_id");
  if (binding.has_value() != lineage.has_value() ||
      next_binding.has_value() != next_lineage.has_value()) {
    return violation("credential binding and lineage must appear together");
  }
  // These are optionals, so dropping a value is caught like changing it: an empty one does not
  // equal a filled one.
  if (binding) {
    if (binding != next_binding || lineage != next_lineage) {
      return violation("credential account binding or lineage changed");
    }
  } else if (next_binding) {
    // The one step that may add the pair is a register key going from pending_owner_approval to
    // pending_proof.
    if (!is_register_state(before, "pending_owner_approval") ||
        !is_register_state(after, "pending_proof")) {
      return violation("credential account binding or lineage changed");
    }
  }
  return ok();
}

// Judges the commit in which a key enters delete_pending. The state the key had before decides
// which scope it may take.
Result<void> check_new_delete_intent(const KeyTransition& t, const JsonValue& before,
                                     const JsonValue& after) {
  // The intent is committed while the pointer stands still, for both scopes. In a reset from i1 to
  // i2, this commit leaves the pointer at i1 and names i2 as replacement; the move to i2 comes
  // with the removal of the key, in check_removed_key.
  if (!equal_or_null(t.previous_pointer, t.next_pointer)) {
    return violation("delete intent changed current installation pointer");
  }
  const std::string_view scope = TRY(journal_text_member(after, "delete_scope"));
  if (scope == "installation_reset") {
    if (!member_is(before, "state", "active") && !member_is(before, "state", "recovery_required")) {
      return violation("installation reset requires current predecessor");
    }
    // The key must belong to the installation the pointer names, and the replacement must be a
    // different one. With the pointer at i1, a replacement of i1 is refused.
    if (!equal_or_null(before.find("installation_id"), t.previous_pointer) ||
        equal_or_null(after.find("replacement_installation_id"), t.previous_pointer)) {
      return violation("installation reset key does not match current pointer");
    }
    // The current record is looked up in the previous document, the state the intent was formed
    // against. Its device and server key id must be those of the key being deleted.
    const JsonObject* records = TRY(journal_installation_records(t.previous_record));
    const JsonValue* current =
        find_current_installation_record_for_transition(*records, t.previous_pointer);
    if (current == nullptr) return violation("installation reset current record is missing");
    if (!members_equal(*current, "device_id", before, "device_id") ||
        !members_equal(*current, "key_id", before, "key_id")) {
      return violation("installation reset key does not match current record");
    }
  } else if (scope == "key_only") {
    // An active key cannot go straight to key_only deletion; an earlier commit has to have retired
    // or revoked it.
    if (!member_is(before, "state", "retired") && !member_is(before, "state", "revoked")) {
      return violation("key-only delete requires retired or revoked predecessor");
    }
  } else {
    return violation("unknown credential delete scope");
  }
  return ok();
}

// Compares a paired old and new record field by field, with the fields that may never change
// first. The delete rules come last, so a delete intent is still held to all the field rules
// before them.
Result<void> check_changed_key(const KeyTransition& t, const JsonValue& before,
                               const JsonValue& after) {
  for (const std::string_view name :
       {"device_id", "installation_id", "provider_key_name", "algorithm"}) {
    if (!members_equal(before, name, after, name)) {
      return std::unexpected(std::string("credential key immutable field changed: ").append(name));
    }
  }

  const auto digest = text_member(before, "public_key_sha256");
  const auto next_digest = text_member(after, "public_key_sha256");
  // The digest may appear once, on a key that was in allocation_pending. After that it must stay
  // the same: both a different digest and a missing one fail. A key without a digest may also go
  // on without one.
  const bool digest_allowed =
      next_digest
          ? (digest ? *digest == *next_digest : member_is(before, "state", "allocation_pending"))
          : !digest.has_value();
  if (!digest_allowed) return violation("credential public key digest changed");

  TRY(check_enrollment_capability(before, after));

  const JsonValue* handle = before.find("pending_key_handle");
  const JsonValue* next_handle = after.find("pending_key_handle");
  // The handle may appear or go away between commits; the violation is two different handles on
  // the same key.
  if (handle != nullptr && next_handle != nullptr &&
      !json::json_values_equal(*handle, *next_handle)) {
    return violation("credential pending handle changed");
  }

  const auto key_id = text_member(before, "key_id");
  const auto next_key_id = text_member(after, "key_id");
  // The server id may be filled in from any state, but once set it can be neither replaced nor
  // dropped.
  const bool key_id_allowed = next_key_id ? (!key_id || *key_id == *next_key_id) : !key_id;
  if (!key_id_allowed) return violation("credential server key id changed");

  TRY(check_binding_and_lineage(before, after));

  const bool deleting = member_is(before, "state", "delete_pending");
  const bool next_deleting = member_is(after, "state", "delete_pending");
  // The intent rules apply on entering delete_pending. While the key stays in that state the
  // comparison below freezes the whole record, so the scope and replacement that check_removed_key
  // later reads are the ones judged here.
  if (next_deleting && !deleting) TRY(check_new_delete_intent(t, before, after));
  if (deleting && next_deleting && !json::json_values_equal(before, after)) {
    return violation("credential delete intent changed after commit");
  }
  return ok();
}

}  // namespace

// Works in three passes: keys that went away, keys that are new, and pairs that continue each
// other. Removals and additions are told apart by provider name alone, while the pairs also use
// handle and server id.
Result<void> validate_key_record_transition(const JsonValue& previous, const JsonValue& next) {
  const JsonValue* before = member(previous, "journal_record");
  const JsonValue* after = member(next, "journal_record");
  const JsonObject* keys = as_object(member(before, "key_records"));
  if (keys == nullptr) return member_violation("key_records");
  const JsonObject* next_keys = as_object(member(after, "key_records"));
  if (next_keys == nullptr) return member_violation("key_records");

  // Both records can be dereferenced here because key_records was found in each of them above.
  const KeyTransition t{*before, before->find("current_installation_id"),
                        after->find("current_installation_id")};
  for (const json::JsonMember& entry : *keys) {
    if (!has_provider_name(*next_keys, entry.value)) TRY(check_removed_key(t, entry.value));
  }
  // A key has to enter the journal as allocation_pending. One that first shows up as active, for
  // example, is refused even if its record is complete.
  for (const json::JsonMember& entry : *next_keys) {
    if (!has_provider_name(*keys, entry.value) &&
        !member_is(entry.value, "state", "allocation_pending")) {
      return violation("credential provider key added without allocation intent");
    }
  }
  // Every old record is compared with every new one, without stopping at the first match, because
  // an old key may correspond to one record by name and to another by handle or id. Each such pair
  // must pass.
  for (const json::JsonMember& old_entry : *keys) {
    for (const json::JsonMember& new_entry : *next_keys) {
      if (corresponds(old_entry.value, new_entry.value)) {
        TRY(check_changed_key(t, old_entry.value, new_entry.value));
      }
    }
  }
  return ok();
}

}  // namespace tessaryn::journal::semantics
