#include "journal/semantics/journal_semantics.h"

namespace tessaryn::journal {

Result<void> validate_journal_transition(const json::JsonValue&, const json::JsonValue&) {
  return ok();
}

}  // namespace tessaryn::journal
