#pragma once

// Small edits and tests on the `journal_record` object that the commits and
// the key lifecycle, rollout admission and managed delivery share. Edits work
// on a record under construction (a commit's candidate copy); their failures
// are the commit's conflict.

#include <optional>
#include <string>
#include <string_view>

#include "journal/outcome.h"
#include "json/value.h"

namespace tessaryn::journal {

// What one credential-target delivery writes for its binding scope: built by
// managed delivery, read (and copied from) by commit_credential_target_delivery.
struct CredentialTargetDeliveryTransition {
  std::string scope_key;
  // "legacy_plaintext" or "envelope_enforced": what the scope's installation takes.
  std::string minimum_delivery_mode;
  std::optional<std::string> staged_bundle_key;
  json::JsonValue profile_keyset_floor;
  json::JsonObject bundle_floor;
  json::JsonObject delivery_record;
  // Its four ids are also the target scope of the delivery.
  json::JsonObject credential_target_envelope_floor;
  json::JsonObject managed_online_freshness_completion;
  json::JsonObject credential_target_delivery_anchor;
  std::optional<json::JsonObject> staged_bundle;
};

// The member map of `members[key]`, an empty object put there first when the
// member is absent; conflict when it holds something else.
JournalResult<json::JsonObject*> ensure_object_section(json::JsonObject& members,
                                                       std::string_view key);

// `record[map]` as an object that must already be there; else conflict.
JournalResult<json::JsonObject*> existing_object_section(json::JsonObject& record,
                                                         std::string_view map);

// `record[map][key] = value`, creating the map when absent; conflict when the
// map is no object.
JournalResult<void> insert_into_object_section(json::JsonObject& record, std::string_view map,
                                               std::string_view key, json::JsonValue value);

// Each of `account_device_binding_id`, `installation_lineage_id`, `device_id`
// and `installation_id` that the filter holds is present in the record with an
// equal JSON value.
bool record_matches_target_scope(const json::JsonValue& record, const json::JsonValue& filter);

// Removes every entry of `record[map]` in the filter's scope; conflict when
// the map is absent or no object.
JournalResult<void> remove_scoped_section_records(json::JsonObject& record, std::string_view map,
                                                  const json::JsonValue& filter);

// Exactly one installation record carries the `installation_id` text of the
// transition's envelope floor; it takes the transition's minimum delivery mode.
JournalResult<void> set_installation_minimum_delivery_mode(
    json::JsonObject& record, const CredentialTargetDeliveryTransition& transition);

// The first key record, in map-key order, whose `provider_key_name` is the
// name; conflict when there is none or it is no object.
JournalResult<json::JsonObject*> find_key_record_by_provider_name(json::JsonObject& key_records,
                                                                  std::string_view name);

// Removes that key record from the record's `key_records`; conflict when the
// map is no object or holds no such record.
JournalResult<void> remove_key_record_by_provider_name(json::JsonObject& record,
                                                       std::string_view name);

// Readings of the current document's `journal_record` (the key lifecycle's
// lookups); a lookup that finds nothing is a conflict.

// The first key record, in map-key order, whose `provider_key_name` is the
// name; conflict also when `key_records` is no object.
JournalResult<const json::JsonValue*> lookup_key_record_by_provider_name(
    const json::JsonValue& document, std::string_view name);
// The first installation record whose `installation_id` is the text.
JournalResult<const json::JsonValue*> lookup_installation_record(const json::JsonValue& document,
                                                                 std::string_view installation_id);
// A copy of the first delivery record whose `installation_id` is the text.
std::optional<json::JsonValue> find_delivery_record_for_installation(
    const json::JsonValue& document, std::string_view installation_id);
// The record's `enforcement_anchor_receipt_digest` when it is a text.
std::optional<std::string> read_enforcement_anchor_digest(const json::JsonValue& record);

// The key record waits for the same registration as the payload: "pending_proof"
// or "pending_owner_approval", purpose "register", and the payload's
// `device_id`, `installation_id` and `pending_key_handle` (absent equals null).
bool is_same_pending_registration(const json::JsonValue& payload,
                                  const json::JsonValue& key_record);

}  // namespace tessaryn::journal
