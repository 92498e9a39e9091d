#include "journal/semantics/journal_semantics.h"

namespace tessaryn::journal {

// Every invariant check joins here; until then a record that passes the
// contract passes.
Result<void> validate_journal_semantics(const json::JsonValue&) { return ok(); }

}  // namespace tessaryn::journal
