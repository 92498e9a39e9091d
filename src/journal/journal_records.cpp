/*
 * Finds, edits and compares entries in the JSON maps of a journal record. The editing functions
 * take the record object itself, reach a map through one of the two section helpers and change it
 * in place, so a caller passes a candidate copy it can discard on conflict. The reading functions
 * take the whole document and go down through `journal_record` first. Entries are found by a
 * member inside their value, not by map key, so a search walks the map and has to settle what a
 * repeated value means.
 */
#include "journal/journal_records.h"

#include <algorithm>
#include <array>

#include "journal/semantics/journal_access.h"

namespace tessaryn::journal {

using json::JsonMember;
using json::JsonObject;
using json::JsonValue;
using semantics::equal_or_null;
using semantics::member_is;

JournalResult<JsonObject*> ensure_object_section(JsonObject& members, std::string_view key) {
  JsonValue* section = members.find(key);
  // Only an absent member is created. One that is present but holds, say, a string is left as it
  // is and ends in the conflict below, so existing data is not overwritten by an empty map.
  if (section == nullptr) section = &members.insert_or_assign(key, JsonValue(JsonObject{}));
  JsonObject* object = section->if_object();
  if (object == nullptr) return conflict();
  return object;
}

JournalResult<JsonObject*> existing_object_section(JsonObject& record, std::string_view map) {
  JsonValue* section = record.find(map);
  JsonObject* object = section != nullptr ? section->if_object() : nullptr;
  if (object == nullptr) return conflict();
  return object;
}

JournalResult<void> insert_into_object_section(JsonObject& record, std::string_view map,
                                               std::string_view key, JsonValue value) {
  JsonObject* section = TRY(ensure_object_section(record, map));
  // An entry already under this key is replaced without a conflict; a caller that needs the key to
  // be new must check that first.
  section->insert_or_assign(key, std::move(value));
  return {};
}

bool record_matches_target_scope(const JsonValue& record, const JsonValue& filter) {
  static constexpr std::array<std::string_view, 4> kScopeIds = {
      "account_device_binding_id", "installation_lineage_id", "device_id", "installation_id"};
  return std::ranges::all_of(kScopeIds, [&](std::string_view name) {
    const JsonValue* wanted = filter.find(name);
    // An id the filter lacks sets no condition. With the filter {device_id: "d1"}, a record of
    // "d1" matches whatever its installation, while a record without `device_id` does not. A
    // filter object with none of the four ids matches every record, and
    // remove_scoped_section_records would then empty the map.
    if (wanted == nullptr) return true;
    const JsonValue* held = record.find(name);
    return held != nullptr && json::json_values_equal(*held, *wanted);
  });
}

JournalResult<void> remove_scoped_section_records(JsonObject& record, std::string_view map,
                                                  const JsonValue& filter) {
  JsonObject* section = TRY(existing_object_section(record, map));
  std::erase_if(section->members(), [&](const JsonMember& entry) {
    return record_matches_target_scope(entry.value, filter);
  });
  // Removing no entry is a success too; only the map itself has to exist.
  return {};
}

JournalResult<void> set_installation_minimum_delivery_mode(
    JsonObject& record, const CredentialTargetDeliveryTransition& transition) {
  const auto installation_id =
      semantics::text_of(transition.credential_target_envelope_floor.find("installation_id"));
  if (!installation_id) return conflict();
  JsonObject* records = TRY(existing_object_section(record, "installation_records"));
  JsonObject* match = nullptr;
  for (JsonMember& entry : *records) {
    if (!member_is(entry.value, "installation_id", *installation_id)) continue;
    // The scan goes on after a match to prove it is the only one, where the lookups below stop at
    // the first. The mode is written after the loop, so a second match gives a conflict with no
    // installation record changed.
    if (match != nullptr) return conflict();
    match = entry.value.if_object();
    if (match == nullptr) return conflict();
  }
  if (match == nullptr) return conflict();
  match->insert_or_assign("minimum_delivery_mode", JsonValue(transition.minimum_delivery_mode));
  return {};
}

namespace {

// The one search for a key record by its provider key name: the first entry
// in map-key order, or the end.
template <class Members>
auto key_record_entry(Members& members, std::string_view name) {
  // `Members` may be a const or mutable JsonObject or its member container; the iterator returned
  // belongs to whichever was passed.
  return std::ranges::find_if(members, [&](const JsonMember& entry) {
    return member_is(entry.value, "provider_key_name", name);
  });
}

// The first entry of `journal_record[map]` whose `installation_id` is the text.
const JsonValue* first_record_for_installation(const JsonValue& document, std::string_view map,
                                               std::string_view installation_id) {
  const JsonValue* record = document.find("journal_record");
  const JsonValue* section = record != nullptr ? record->find(map) : nullptr;
  const JsonObject* entries = section != nullptr ? section->if_object() : nullptr;
  // A missing record, a missing map and a missing entry all give null. lookup_installation_record
  // turns that into a conflict, find_delivery_record_for_installation into an empty optional.
  if (entries == nullptr) return nullptr;
  for (const JsonMember& entry : *entries) {
    if (member_is(entry.value, "installation_id", installation_id)) return &entry.value;
  }
  return nullptr;
}

}  // namespace

JournalResult<JsonObject*> find_key_record_by_provider_name(JsonObject& key_records,
                                                            std::string_view name) {
  const auto found = key_record_entry(key_records, name);
  if (found == key_records.end()) return conflict();
  return found->value.if_object();
}

JournalResult<void> remove_key_record_by_provider_name(JsonObject& record, std::string_view name) {
  JsonObject* key_records = TRY(existing_object_section(record, "key_records"));
  auto& members = key_records->members();
  // The search runs on the container itself because erase needs an iterator from it. One entry
  // goes; a later one with the same provider key name would stay.
  const auto found = key_record_entry(members, name);
  if (found == members.end()) return conflict();
  members.erase(found);
  return {};
}

JournalResult<const JsonValue*> lookup_key_record_by_provider_name(const JsonValue& document,
                                                                   std::string_view name) {
  const JsonValue* record = document.find("journal_record");
  const JsonValue* section = record != nullptr ? record->find("key_records") : nullptr;
  const JsonObject* key_records = section != nullptr ? section->if_object() : nullptr;
  if (key_records == nullptr) return conflict();
  const auto found = key_record_entry(*key_records, name);
  if (found == key_records->end()) return conflict();
  // Points into the document, so it must not be used after the document is destroyed or that entry
  // is removed.
  return &found->value;
}

JournalResult<const JsonValue*> lookup_installation_record(const JsonValue& document,
                                                           std::string_view installation_id) {
  const JsonValue* found =
      first_record_for_installation(document, "installation_records", installation_id);
  if (found == nullptr) return conflict();
  return found;
}

std::optional<JsonValue> find_delivery_record_for_installation(const JsonValue& document,
                                                               std::string_view installation_id) {
  const JsonValue* found =
      first_record_for_installation(document, "delivery_records", installation_id);
  if (found == nullptr) return std::nullopt;
  // The clone lets the result outlive the document, unlike the pointers the two lookups return.
  return json::clone_json_value(*found);
}

std::optional<std::string> read_enforcement_anchor_digest(const JsonValue& record) {
  const auto digest = semantics::text_member(record, "enforcement_anchor_receipt_digest");
  if (!digest) return std::nullopt;
  return std::string(*digest);
}

bool is_same_pending_registration(const JsonValue& payload, const JsonValue& key_record) {
  // The state is tested first, so a record still in "allocation_pending" or already "active" does
  // not match even when all three ids agree.
  return (member_is(key_record, "state", "pending_proof") ||
          member_is(key_record, "state", "pending_owner_approval")) &&
         member_is(key_record, "purpose", "register") &&
         std::ranges::all_of(
             std::array<std::string_view, 3>{"device_id", "installation_id", "pending_key_handle"},
             [&](std::string_view name) {
               return equal_or_null(payload.find(name), key_record.find(name));
             });
}

}  // namespace tessaryn::journal
