#pragma once

// The managed target authority status and the current key binding it and the
// other managed target operations check a request's scope against. Only
// reads: nothing here commits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "credentials/protected_state_backend.h"
#include "delivery/resolved_target_scope.h"
#include "ipc/payloads.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"
#include "json/value.h"

namespace tessaryn::credentials {

struct CurrentBoundKey {
  std::string installation_id;
  const json::JsonValue* installation_record = nullptr;
  const json::JsonValue* key_record = nullptr;
  std::string key_id;
};

struct CurrentTargetScope {
  std::string account_device_binding_id;
  std::string device_id;
  std::string installation_id;
};

using CurrentKeyBinding = delivery::ResolvedTargetScope;

// The current installation's "current_bound" record and its active key.
Result<CurrentBoundKey> find_current_bound_key(const journal::ProtectedJournal& journal);
// The first "active" key record, in key order, of the installation and key id.
const json::JsonValue* find_active_key_record(std::string_view installation_id,
                                              std::string_view key_id,
                                              const json::JsonObject& key_records);
Result<CurrentTargetScope> read_current_target_scope(const journal::ProtectedJournal& journal);
Result<CurrentKeyBinding> read_current_key_binding(
    const journal::ProtectedJournal& journal, std::string_view credential_target_account_subject);
// MANAGED_BUNDLE_LINK_INVALID for any scope but the current one.
Result<void> verify_managed_target_scope(const journal::ProtectedJournal& journal,
                                         const ipc::ManagedTargetScope& scope);

// The status of the scope key; without a store a "prepared" or "enforced"
// scope answers MANAGED_TARGET_AUTHORITY_MISMATCH.
Result<ManagedTargetAuthorityStatus> build_managed_target_authority_status(
    const journal::ProtectedJournal& journal, std::string_view scope_key,
    journal::TargetMaterialStore* store);

// The status operation: the scope check, the store's pruning, the status.
// IPC_INVALID_COMMAND without a store.
Result<ManagedTargetAuthorityStatus> read_managed_target_authority_status(
    const journal::ProtectedJournal& journal, journal::TargetMaterialStore* store,
    const ipc::ManagedTargetScope& scope);

}  // namespace tessaryn::credentials
