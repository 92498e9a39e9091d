#pragma once

// The journal's semantic gate (one slot document) and transition gate (one
// slot document following another). Both are pure functions: they never change
// the documents, and answer success or the first violation text.

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::journal {

// Judges the `journal_record` of one slot document.
Result<void> validate_journal_semantics(const json::JsonValue& slot_document);

// The installation lineage digest of a reset installation record: the
// SHA-256 (unpadded base64url) of the canonical lineage document built from
// the record's lineage members, or the reason it cannot be built.
Result<std::string> compute_installation_lineage_digest(const json::JsonValue& installation);

// Judges whether `next` may follow `previous` (both whole slot documents).
Result<void> validate_journal_transition(const json::JsonValue& previous,
                                         const json::JsonValue& next);
// The same where the digest of `previous`'s canonical bytes (SHA-256,
// unpadded base64url) is already known.
Result<void> validate_journal_transition(const json::JsonValue& previous,
                                         std::string_view previous_digest,
                                         const json::JsonValue& next);

}  // namespace tessaryn::journal
