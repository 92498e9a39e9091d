#pragma once

// Pending key reconciliation: a credential key lives in the key store and in
// the journal, which cannot change together. Key operations commit their
// intent first ("allocation_pending", "delete_pending"); this carries each
// intent out in the key store and commits its outcome, so an interrupted
// change finishes at the next run. It also checks that every other key
// record still has its key with the recorded public key.

#include <string>

#include "journal/clock_random.h"
#include "journal/outcome.h"
#include "journal/protected_journal.h"

namespace tessaryn::credentials {

// Committed once nothing is pending and every key is present and matches.
// `refusal`, when given, receives the cause of any other answer in words for
// the service log.
journal::JournalCommitOutcome reconcile_pending_key_operations(journal::KeyLifecycleState& state,
                                                               const journal::Clock& clock,
                                                               std::string* refusal = nullptr);

}  // namespace tessaryn::credentials
