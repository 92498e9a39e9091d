#pragma once

// Operation 17, `connect_managed_target`: the scope's stored credential-target
// envelope opened with the active device credential key, and the chosen
// profile's plugin run over it. Only reads the journal (the store may be
// pruned); every opened secret is wiped before it is released.

#include <string_view>

#include "base/result.h"
#include "credentials/managed_target/bundle_acceptance.h"
#include "credentials/protected_state_backend.h"
#include "delivery/target_secret_payload.h"
#include "ipc/payloads.h"

namespace tessaryn::credentials {

// The opening step: anchor, floor, stored envelope, decryption.
Result<delivery::OpenedTargetPayload> decrypt_target_material_with_active_key(
    ManagedTargetServices& services, std::string_view scope_key,
    std::string_view expected_source_authority_digest, const DateTime& now);

Result<ManagedTargetConnection> open_managed_target_connection(
    ManagedTargetServices& services, const ipc::ConnectManagedTargetPayload& payload,
    std::string_view member_id);

}  // namespace tessaryn::credentials
