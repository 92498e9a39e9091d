#pragma once

// The commit procedure: the one way the protected state changes after
// genesis. A mutation edits a copy of the current record; the procedure
// chains, checks, signs, verifies and writes it to the slot that is not
// current, and only then makes it current.

#include <functional>

#include "journal/clock_random.h"
#include "journal/outcome.h"
#include "journal/protected_journal.h"
#include "json/value.h"
#include "schema/validator.h"

namespace tessaryn::journal {

// Edits the candidate's `journal_record` in place; committed continues the
// commit, any other outcome ends it with that outcome.
using JournalMutation = std::function<JournalCommitOutcome(json::JsonObject& record)>;

JournalCommitOutcome commit_journal_mutation(ProtectedJournal& journal, const Clock& clock,
                                             const JournalMutation& mutation);

// The contract, then the semantic rules of the candidate, then the
// transition from the current document; committed or conflict.
JournalCommitOutcome check_journal_document(const schema::Validator& validator,
                                            const json::JsonValue& current,
                                            const json::JsonValue& candidate);

class JournalCommitter {
 public:
  static JournalCommitOutcome commit(ProtectedJournal& journal, const Clock& clock,
                                     const JournalMutation& mutation);
};

}  // namespace tessaryn::journal
