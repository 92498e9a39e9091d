/*
 * Turns a commit outcome into its error code text, a view of a literal that callers may keep.
 */
#include "journal/outcome.h"

namespace tessaryn::journal {

std::string_view outcome_code_text(JournalCommitOutcome outcome) {
  switch (outcome) {
    case JournalCommitOutcome::kUnavailable: return "PROTECTED_STATE_UNAVAILABLE";
    case JournalCommitOutcome::kConflict: return "PROTECTED_JOURNAL_CONFLICT";
    case JournalCommitOutcome::kRollback: return "PROTECTED_JOURNAL_ROLLBACK";
    case JournalCommitOutcome::kCommitted: return "";
  }
  // A value outside the enumerators reads as unavailable, not as committed.
  return "PROTECTED_STATE_UNAVAILABLE";
}

}  // namespace tessaryn::journal
