/*
 * Turns a mutation into the next journal document: stamps the edited copy with its place in the
 * chain, checks, signs and serializes it, then writes it to the other slot. The shared state moves
 * on after the write succeeds, so a refusal before the write leaves the journal as it was and
 * usable. A failed write instead sets the failed flag, and later commits on that state are
 * answered unavailable at once.
 */
#include "journal/journal_commit.h"

#include "crypto/sha.h"
#include "journal/semantics/journal_semantics.h"
#include "json/canonical.h"

namespace tessaryn::journal {

using json::JsonValue;

JournalCommitOutcome check_journal_document(const schema::Validator& validator,
                                            const JsonValue& current,
                                            std::string_view current_digest,
                                            const JsonValue& candidate) {
  if (!validate_journal_schema(validator, candidate) || !validate_journal_semantics(candidate) ||
      !validate_journal_transition(current, current_digest, candidate))
    return JournalCommitOutcome::kConflict;
  return JournalCommitOutcome::kCommitted;
}

JournalCommitOutcome commit_journal_mutation(ProtectedJournal& journal, const Clock& clock,
                                             const JournalMutation& mutation) {
  using enum JournalCommitOutcome;
  JournalState& state = journal.state_;
  if (state.failed) return kUnavailable;
  auto current_sequence = read_record_sequence(state.current_document);
  if (!current_sequence) return kConflict;
  // The document in memory must not be behind the sequence the state has reached: a document at 6
  // with the state at 7 is a rollback.
  if (*current_sequence < state.sequence) return kRollback;

  JsonValue candidate = json::clone_json_value(state.current_document);
  json::JsonObject* record = candidate.as_object().find("journal_record")
                                 ? candidate.as_object().find("journal_record")->if_object()
                                 : nullptr;
  if (record == nullptr) return kUnavailable;
  if (JournalCommitOutcome mutated = mutation(*record); mutated != kCommitted) return mutated;

  // The chain members are set after the mutation, so they replace whatever it put there.
  record->insert_or_assign("record_kind", JsonValue("chained"));
  // Without this test the next sequence would wrap to 0.
  if (state.sequence >= UINT64_MAX) return kConflict;
  record->insert_or_assign("sequence", JsonValue::from_u64(state.sequence + 1));
  record->insert_or_assign("previous_record_digest", JsonValue(state.current_digest));
  auto written_at = clock.now_timestamp();
  if (!written_at) return written_at.error();
  record->insert_or_assign("written_at", JsonValue(std::move(*written_at)));

  if (check_journal_document(state.validator, state.current_document, state.current_digest,
                             candidate) != kCommitted)
    return kConflict;
  auto signature = sign_journal_record(*state.signing_key, candidate);
  if (!signature) return signature.error();
  // Replaces the signature cloned along with the current document.
  candidate.as_object().insert_or_assign("signature", JsonValue(std::move(*signature)));
  if (auto verified = verify_journal_record_signature(*state.signing_key, candidate); !verified)
    return verified.error();
  auto candidate_bytes = json::canonical_json(candidate);
  if (!candidate_bytes) return kConflict;
  // Written, it would fail the slot store and with it the journal.
  if (candidate_bytes->size() > kJournalSlotLimit) return kConflict;

  const JournalSlotId target =
      state.current_slot == JournalSlotId::kA ? JournalSlotId::kB : JournalSlotId::kA;
  if (auto written = state.slot_store->write_journal_slot(target, *candidate_bytes); !written) {
    state.failed = true;
    return written.error();
  }
  state.current_slot = target;
  state.sequence += 1;
  state.current_document = std::move(candidate);
  // Taken over the bytes as written, signature included; the next commit stores it as
  // previous_record_digest.
  state.current_digest = crypto::sha256_base64url(*candidate_bytes);
  return kCommitted;
}

}  // namespace tessaryn::journal
