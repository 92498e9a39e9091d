/*
 * Builds a view of the current installation from one journal document and refuses it when the
 * journal's own records disagree. The reader first settles which installation is current, then
 * holds its key record against it, then gathers the maps, and finally looks up the installation's
 * entries in three of them, because those lookups compare with identifiers filled in earlier.
 * Missing or misshapen data is reported as unavailable state, contradictory data as a conflict.
 */
#include "delivery/catalog/journal_context.h"

#include <array>

#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/shared_checks.h"

namespace tessaryn::delivery::catalog {

namespace {

constexpr std::string_view kCredentialKeyAlgorithm = "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm";

// A text member copied, else the code.
Result<std::string> copy_text(const json::JsonValue& record, std::string_view name,
                              std::string_view code) {
  const auto text = text_member(record, name);
  if (!text) return code_error(code);
  return std::string(*text);
}

}  // namespace

// The caller must have checked that key_records is an object. The scan does not stop at the first
// match, since a second active key has to be noticed.
Result<const json::JsonValue*> find_active_installation_key(const json::JsonValue& key_records,
                                                            std::string_view installation_id) {
  const json::JsonValue* found = nullptr;
  for (const json::JsonMember& entry : key_records.as_object()) {
    if (!text_member_is(entry.value, "installation_id", installation_id) ||
        !text_member_is(entry.value, "state", "active"))
      continue;
    if (found != nullptr) return code_error(kJournalConflict);
    found = &entry.value;
  }
  return found;
}

// One such key is enough, even beside an active one.
bool installation_has_recovery_key(const json::JsonValue& key_records,
                                   std::string_view installation_id) {
  for (const json::JsonMember& entry : key_records.as_object()) {
    if (text_member_is(entry.value, "installation_id", installation_id) &&
        text_member_is(entry.value, "state", "recovery_required"))
      return true;
  }
  return false;
}

// Binding and lineage are left out so that find_scope_record can still see a record of this device
// and installation under another binding and report it.
bool record_matches_scope(const json::JsonValue& record,
                          const ManagedDeliveryJournalContext& context) {
  return text_member_is(record, "device_id", context.device_id) &&
         text_member_is(record, "installation_id", context.installation_id);
}

Result<const json::JsonValue*> find_scope_record(const json::JsonValue& map,
                                                 const ManagedDeliveryJournalContext& context) {
  const json::JsonValue* found = nullptr;
  for (const json::JsonMember& entry : map.as_object()) {
    if (!record_matches_scope(entry.value, context)) continue;
    if (found != nullptr) return code_error(kJournalConflict);
    found = &entry.value;
  }
  // A record with the same device and installation but another lineage ends in a conflict;
  // treating it as absent would let a caller carry on as if nothing were stored.
  if (found != nullptr &&
      (!text_member_is(*found, "account_device_binding_id", context.account_device_binding_id) ||
       !text_member_is(*found, "installation_lineage_id", context.installation_lineage_id)))
    return code_error(kJournalConflict);
  return found;
}

Result<ManagedDeliveryJournalContext> read_managed_delivery_journal_context(
    const json::JsonValue& document) {
  const json::JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return code_error(kStateUnavailable);
  const auto current = text_member(*record, "current_installation_id");
  const json::JsonValue* installations = record->find("installation_records");
  if (!current || installations == nullptr || !installations->is_object() ||
      installations->as_object().empty())
    return code_error(kStateUnavailable);

  const json::JsonValue* installation = nullptr;
  for (const json::JsonMember& entry : installations->as_object()) {
    // An entry with the right id in another state is skipped, so an installation that is no longer
    // bound ends as unavailable state, not as a conflict.
    if (!text_member_is(entry.value, "installation_id", *current) ||
        !text_member_is(entry.value, "state", "current_bound"))
      continue;
    if (installation != nullptr) return code_error(kJournalConflict);
    installation = &entry.value;
  }
  if (installation == nullptr) return code_error(kStateUnavailable);

  ManagedDeliveryJournalContext context;
  context.installation_id = std::string(*current);
  context.device_id = TRY(copy_text(*installation, "device_id", kStateUnavailable));
  context.account_device_binding_id =
      TRY(copy_text(*installation, "account_device_binding_id", kStateUnavailable));
  context.installation_lineage_id =
      TRY(copy_text(*installation, "installation_lineage_id", kStateUnavailable));
  context.key_id = TRY(copy_text(*installation, "key_id", kStateUnavailable));

  const json::JsonValue* key_records = record->find("key_records");
  if (key_records == nullptr || !key_records->is_object()) return code_error(kStateUnavailable);
  // Asked before the active key is looked up, so a pending recovery is reported as such even when
  // no active key exists.
  if (installation_has_recovery_key(*key_records, context.installation_id))
    return code_error(kKeyRecoveryRequired);
  const json::JsonValue* key =
      TRY(find_active_installation_key(*key_records, context.installation_id));
  if (key == nullptr) return code_error(kStateUnavailable);

  // Holds pointers to strings in the context, so the copies above must be complete before this
  // loop.
  const std::array<std::pair<std::string_view, const std::string*>, 4> agreeing = {{
      {"device_id", &context.device_id},
      {"account_device_binding_id", &context.account_device_binding_id},
      {"installation_lineage_id", &context.installation_lineage_id},
      {"key_id", &context.key_id},
  }};
  for (const auto& [name, expected] : agreeing) {
    const auto text = text_member(*key, name);
    if (!text) return code_error(kStateUnavailable);
    if (*text != *expected) return code_error(kJournalConflict);
  }
  const auto algorithm = text_member(*key, "algorithm");
  if (!algorithm) return code_error(kStateUnavailable);
  if (*algorithm != kCredentialKeyAlgorithm) return code_error(kJournalConflict);
  context.provider_key_name = TRY(copy_text(*key, "provider_key_name", kStateUnavailable));

  // A missing member and one that is not an object both become null, which lets one test below
  // cover them.
  auto object_member = [&](std::string_view name) -> const json::JsonValue* {
    const json::JsonValue* member = record->find(name);
    return member != nullptr && member->is_object() ? member : nullptr;
  };
  const json::JsonValue* bundle_floors = object_member("bundle_floors");
  const json::JsonValue* delivery_records = object_member("delivery_records");
  const json::JsonValue* staged_bundles = object_member("staged_bundles");
  const auto minimum = text_member(*installation, "minimum_delivery_mode");
  // Only presence is required here; whether the floor is an object in state "present" is for its
  // users to test, as present_keyset_floor does.
  context.profile_keyset_floor = record->find("profile_keyset_floor");
  context.credential_floors = object_member("credential_floors");
  context.manifest_floors = object_member("manifest_floors");
  context.routing_floors = object_member("routing_floors");
  context.credential_inventory = object_member("credential_inventory");
  context.manifest_inventory = object_member("manifest_inventory");
  context.routing_inventory = object_member("routing_inventory");
  // Must precede the scope lookups, which open their map as an object without testing it.
  if (bundle_floors == nullptr || delivery_records == nullptr || staged_bundles == nullptr ||
      !minimum || context.profile_keyset_floor == nullptr || context.credential_floors == nullptr ||
      context.manifest_floors == nullptr || context.routing_floors == nullptr ||
      context.credential_inventory == nullptr || context.manifest_inventory == nullptr ||
      context.routing_inventory == nullptr)
    return code_error(kStateUnavailable);
  context.minimum_delivery_mode = std::string(*minimum);

  // An installation without an entry leaves a null pointer, which is a normal outcome; a second
  // matching entry ends the whole read.
  context.stored_bundle_floor = TRY(find_scope_record(*bundle_floors, context));
  context.stored_delivery_record = TRY(find_scope_record(*delivery_records, context));
  context.stored_staged_bundle = TRY(find_scope_record(*staged_bundles, context));
  return context;
}

}  // namespace tessaryn::delivery::catalog
