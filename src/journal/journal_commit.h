#pragma once

// The commit procedure: the one way the protected state changes after
// genesis. A mutation edits a copy of the current record; the procedure
// chains, checks, signs, verifies and writes it to the slot that is not
// current, and only then makes it current.

#include <string_view>

#include "journal/clock_random.h"
#include "journal/outcome.h"
#include "journal/protected_journal.h"
#include "json/value.h"
#include "schema/validator.h"

namespace tessaryn::journal {

// A candidate whose canonical form would not fit a slot answers conflict
// before anything is written: like a document the contract refuses, it can
// never be stored, and the journal stays usable.
JournalCommitOutcome commit_journal_mutation(ProtectedJournal& journal, const Clock& clock,
                                             const JournalMutation& mutation);

// The contract, then the semantic rules of the candidate, then the
// transition from the current document (whose canonical bytes have the
// digest `current_digest`); committed or conflict.
JournalCommitOutcome check_journal_document(const schema::Validator& validator,
                                            const json::JsonValue& current,
                                            std::string_view current_digest,
                                            const json::JsonValue& candidate);

}  // namespace tessaryn::journal
