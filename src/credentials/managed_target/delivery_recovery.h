#pragma once

// The recovery of a prepared managed target whose prepare receipt expired
// without a commit: the scope returns to legacy plaintext delivery with the
// bundle of the recovering response. A repeat is answered from the journal.

#include <string_view>

#include "base/result.h"
#include "credentials/managed_target/managed_delivery_journal.h"
#include "delivery/verified_messages.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"

namespace tessaryn::credentials {

// The new anchor, delivery record and transition of a recovery (steps 6 to
// 13), built from the journal without writing.
Result<ManagedDeliveryTransition> build_recovery_transition(
    const json::JsonValue& document, std::string_view scope_key,
    const delivery::VerifiedTransitionResponse& response);

// IPC_INVALID_COMMAND without a store.
Result<ManagedTargetBundleAcceptance> recover_managed_delivery(
    journal::ProtectedJournal& journal, journal::TargetMaterialStore* store,
    const journal::Clock& clock, std::string_view scope_key,
    std::string_view expected_source_authority_digest,
    const delivery::VerifiedTransitionResponse& response);

}  // namespace tessaryn::credentials
