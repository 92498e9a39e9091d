#pragma once

// The prepare and commit steps of managed delivery: judges the delivery
// receipt a verified bundle carries against the journal and builds the journal
// entries an accepted prepare, enforce, repackage or refresh writes. Only
// reads the journal.

#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "credentials/managed_target/managed_delivery_journal.h"
#include "delivery/verified_messages.h"
#include "json/value.h"

namespace tessaryn::credentials {

// `kind` is prepare, enforce, repackage or refresh; `completed_at` is the
// response's freshness completion time.
Result<ManagedDeliveryTransition> build_managed_delivery_transition(
    const json::JsonValue& document, std::string_view scope_key, DeliveryTransitionKind kind,
    const delivery::VerifiedTargetResponse& response,
    const delivery::VerifiedDeliveryReceipt& receipt, const DateTime& completed_at);

}  // namespace tessaryn::credentials
