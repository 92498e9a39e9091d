#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/sha.h"
#include "journal/semantics/journal_semantics.h"
#include "journal/semantics/semantic_checks.h"
#include "json/canonical.h"

namespace tessaryn::journal {
namespace {

// The chain: the sequence advances by one and the next record names the
// digest of the whole previous document, signature included.
// `previous_digest` is computed here when the caller does not know it.
Result<void> validate_journal_chain(const json::JsonValue& previous,
                                    std::optional<std::string_view> previous_digest,
                                    const json::JsonValue& next) {
  const std::uint64_t previous_sequence = TRY(semantics::read_journal_sequence(previous));
  const std::uint64_t next_sequence = TRY(semantics::read_journal_sequence(next));
  if (previous_sequence == UINT64_MAX || next_sequence != previous_sequence + 1)
    return fail("journal slots are not adjacent");
  std::string computed;
  if (!previous_digest) {
    computed = crypto::sha256_base64url(TRY(json::canonical_json(previous)));
    previous_digest = computed;
  }
  const json::JsonValue* digest = next.find("journal_record")->find("previous_record_digest");
  if (digest == nullptr || !digest->is_string() || digest->as_string() != *previous_digest)
    return fail("journal chain digest mismatch");
  return ok();
}

Result<void> validate_transition(const json::JsonValue& previous,
                                 std::optional<std::string_view> previous_digest,
                                 const json::JsonValue& next) {
  TRY(validate_journal_chain(previous, previous_digest, next));
  // The rules of each family of state follow the chain.
  return semantics::validate_journal_transition_rules(previous, next);
}

}  // namespace

Result<void> validate_journal_transition(const json::JsonValue& previous,
                                         const json::JsonValue& next) {
  return validate_transition(previous, std::nullopt, next);
}

Result<void> validate_journal_transition(const json::JsonValue& previous,
                                         std::string_view previous_digest,
                                         const json::JsonValue& next) {
  return validate_transition(previous, previous_digest, next);
}

}  // namespace tessaryn::journal
