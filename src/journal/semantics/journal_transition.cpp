#include "journal/semantics/journal_semantics.h"

#include "journal/semantics/semantic_checks.h"

namespace tessaryn::journal {

// The sequence, adjacency and chain digest steps come first; they belong to
// the store's chain and join here with it.
Result<void> validate_journal_transition(const json::JsonValue& previous,
                                         const json::JsonValue& next) {
  return semantics::validate_journal_transition_rules(previous, next);
}

}  // namespace tessaryn::journal
