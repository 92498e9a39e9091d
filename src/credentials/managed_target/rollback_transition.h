#pragma once

// The rollback of a prepared managed target: checks a verified rollback
// receipt against the prepared anchor and staged bundle of the scope and
// builds the transition back to legacy plaintext delivery. Only reads.

#include <string_view>

#include "base/result.h"
#include "credentials/managed_target/managed_delivery_journal.h"
#include "delivery/verified_messages.h"
#include "json/value.h"

namespace tessaryn::credentials {

// {account_device_binding_id, installation_lineage_id, device_id,
// installation_id} copied as texts; MANAGED_DELIVERY_TRANSITION_INVALID.
Result<json::JsonValue> extract_scope_identity(const json::JsonValue& entry);

Result<ManagedDeliveryTransition> build_rollback_transition(
    const json::JsonValue& document, std::string_view scope_key,
    const delivery::VerifiedRollbackReceipt& receipt);

}  // namespace tessaryn::credentials
