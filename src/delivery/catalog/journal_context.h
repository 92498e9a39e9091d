#pragma once

// The current installation as the protected journal records it, read once
// for a managed-bundle operation: its identifiers, its active credential key,
// its minimum delivery mode, the profile keyset floor, the catalog's floor
// and inventory maps and the installation's bundle floor, delivery record and
// staged bundle. The texts are copies; the rest points into the journal
// record, valid while the caller holds that record unchanged.

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

struct ManagedDeliveryJournalContext {
  std::string account_device_binding_id;
  std::string installation_lineage_id;
  std::string device_id;
  std::string installation_id;
  std::string key_id;
  std::string provider_key_name;
  std::string minimum_delivery_mode;
  const json::JsonValue* profile_keyset_floor = nullptr;
  const json::JsonValue* credential_floors = nullptr;
  const json::JsonValue* manifest_floors = nullptr;
  const json::JsonValue* routing_floors = nullptr;
  const json::JsonValue* credential_inventory = nullptr;
  const json::JsonValue* manifest_inventory = nullptr;
  const json::JsonValue* routing_inventory = nullptr;
  const json::JsonValue* stored_bundle_floor = nullptr;     // none when absent
  const json::JsonValue* stored_delivery_record = nullptr;  // none when absent
  const json::JsonValue* stored_staged_bundle = nullptr;    // none when absent
};

// From a journal slot document; "PROTECTED_STATE_UNAVAILABLE",
// "PROTECTED_JOURNAL_CONFLICT" or "CREDENTIAL_KEY_RECOVERY_REQUIRED".
Result<ManagedDeliveryJournalContext> read_managed_delivery_journal_context(
    const json::JsonValue& document);

// The installation's one "active" key record; none, or
// "PROTECTED_JOURNAL_CONFLICT" for a second.
Result<const json::JsonValue*> find_active_installation_key(const json::JsonValue& key_records,
                                                            std::string_view installation_id);
bool installation_has_recovery_key(const json::JsonValue& key_records,
                                   std::string_view installation_id);
// The record's `device_id` and `installation_id` are the context's.
bool record_matches_scope(const json::JsonValue& record,
                          const ManagedDeliveryJournalContext& context);
// The map's one record of the context's installation; none, or
// "PROTECTED_JOURNAL_CONFLICT" for a second or one of another binding or lineage.
Result<const json::JsonValue*> find_scope_record(const json::JsonValue& map,
                                                 const ManagedDeliveryJournalContext& context);

}  // namespace tessaryn::delivery::catalog
