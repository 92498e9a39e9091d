#pragma once

// The installation reset: the provider's signed receipt authorizes it; the
// device key is marked for deletion, then the pending key reconciliation
// deletes it and replaces the installation with a new one, one epoch higher
// in the same lineage. The receipt's digest names the reset in every record
// it changes, so the same receipt again is answered from the journal, and a
// reset cut short is finished by the reconciliation or by that receipt.

#include <optional>
#include <string>
#include <string_view>

#include "admission/profile_trust.h"
#include "base/result.h"
#include "journal/clock_random.h"
#include "journal/journal_commits.h"
#include "journal/outcome.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::credentials {

struct KeyDeleteRequest {
  std::string key_id;
  std::string transition_id;
  std::string receipt_digest;
  std::optional<std::string> replacement_installation_id;
  journal::DeleteScope delete_scope = journal::DeleteScope::kInstallationReset;
};

// Reconciles, marks the key "delete_pending" and reconciles again, which
// carries the deletion out; an outcome other than committed stops it.
journal::JournalCommitOutcome begin_key_delete(journal::KeyLifecycleState& state,
                                               const KeyDeleteRequest& request,
                                               const journal::Clock& clock);

// The answer of the reset this receipt completed, read from the slot
// document without verifying the receipt again; none when the current
// installation is not its replacement.
Result<std::optional<json::JsonValue>> find_completed_installation_reset(
    const json::JsonValue& document, const json::JsonValue& receipt,
    std::string_view receipt_digest);

// The first retired installation record, in key order, of the payload's
// `installation_id`.
const json::JsonValue* find_retired_installation_record(
    const json::JsonObject& installation_records, const json::JsonValue& payload);

bool installation_id_in_use(const json::JsonObject& installation_records,
                            std::string_view installation_id);

// The reset for a receipt, answered "credential_key_operation" with
// operation "reset_installation", or the first failing step's code.
Result<json::JsonValue> perform_installation_reset(journal::KeyLifecycleState& state,
                                                   const admission::ProfileTrustVerifier& verifier,
                                                   const json::JsonValue& receipt,
                                                   journal::RandomSource& random,
                                                   const journal::Clock& clock);

}  // namespace tessaryn::credentials
