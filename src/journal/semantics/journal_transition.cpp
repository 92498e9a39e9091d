#include <cstdint>
#include <optional>

#include "crypto/sha.h"
#include "journal/semantics/journal_semantics.h"
#include "json/canonical.h"

namespace tessaryn::journal {
namespace {

std::optional<std::uint64_t> record_sequence(const json::JsonValue& slot_document) {
  const json::JsonValue* record = slot_document.find("journal_record");
  const json::JsonValue* sequence = record ? record->find("sequence") : nullptr;
  const json::JsonNumber* number = sequence ? sequence->if_number() : nullptr;
  if (number == nullptr || !number->is_unsigned()) return std::nullopt;
  return number->as_u64();
}

// The chain: the sequence advances by one and the next record names the
// digest of the whole previous document, signature included.
Result<void> validate_journal_chain(const json::JsonValue& previous, const json::JsonValue& next) {
  const auto previous_sequence = record_sequence(previous);
  if (!previous_sequence) return fail("journal sequence is invalid");
  const auto next_sequence = record_sequence(next);
  if (!next_sequence) return fail("journal sequence is invalid");
  if (*previous_sequence == UINT64_MAX || *next_sequence != *previous_sequence + 1)
    return fail("journal slots are not adjacent");
  const std::string previous_bytes = TRY(json::canonical_json(previous));
  const json::JsonValue* digest = next.find("journal_record")->find("previous_record_digest");
  if (digest == nullptr || !digest->is_string() ||
      digest->as_string() != crypto::sha256_base64url(previous_bytes))
    return fail("journal chain digest mismatch");
  return ok();
}

}  // namespace

Result<void> validate_journal_transition(const json::JsonValue& previous,
                                         const json::JsonValue& next) {
  TRY(validate_journal_chain(previous, next));
  // The rules of each family of state follow the chain.
  return ok();
}

}  // namespace tessaryn::journal
