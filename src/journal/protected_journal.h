#pragma once

// The protected journal: the signed, chained state document kept in two slot
// files, opened (or created) once at service start and changed only by
// commits (journal_commit.h). Every byte read is checked: the canonical form,
// the contract, the semantic rules and the signature; a slot that fails any
// check counts as absent, and nothing is ever repaired at load.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "journal/clock_random.h"
#include "journal/cng_keys.h"
#include "journal/outcome.h"
#include "journal/slot_files.h"
#include "json/value.h"
#include "platform/key_storage.h"
#include "schema/validator.h"

namespace tessaryn::journal {

// The parts of an open journal, as a load builds them.
struct JournalState {
  json::JsonValue current_document;
  std::unique_ptr<JournalSlotStore> slot_store;
  std::unique_ptr<JournalSigningKey> signing_key;
  std::uint64_t sequence = 0;
  schema::Validator validator;
  JournalSlotId current_slot = JournalSlotId::kA;
  bool failed = false;
  // The SHA-256 (unpadded base64url) of the current slot's bytes: the next
  // record's chain digest, kept so that a commit need not encode the current
  // document again.
  std::string current_digest;
};

// Edits the candidate's `journal_record` in place; committed continues the
// commit, any other outcome ends it with that outcome.
using JournalMutation = std::function<JournalCommitOutcome(json::JsonObject& record)>;

}  // namespace tessaryn::journal

namespace tessaryn::testing {
struct JournalFactory;
}

namespace tessaryn::journal {

// What a load tells the service log; the journal writes none itself.
struct JournalLoadReport {
  // Why the load refused, in words, where it knows more than its code.
  std::string refusal;
  // Called once for each key of a first start cut short that a start
  // removed (the journal key without a slot, the first-start marker still
  // there) and replaced: by the start that finishes the new journal, the
  // moment it removes the marker. Whatever cuts the starts short between
  // the key's removal and then, the marker says that the key is being
  // replaced, and the start that removes it says so.
  std::function<void()> first_start_resumed;
};

class ProtectedJournal;
// A key without slots is refused unless the first-start marker is there;
// then the first start that made the key never finished, and it is begun
// again. `report`, when given, receives what the service log should say.
JournalResult<ProtectedJournal> load_protected_journal(std::unique_ptr<JournalSlotStore> slot_store,
                                                       JournalKeyProvider& key_provider,
                                                       RandomSource& random, const Clock& clock,
                                                       JournalLoadReport* report = nullptr);
JournalCommitOutcome commit_journal_mutation(ProtectedJournal& journal, const Clock& clock,
                                             const JournalMutation& mutation);

// Made only by a load, and changed only by a commit: no other code can set
// its sequence, its current document or its failed flag. Tests and
// benchmarks build journals of any parts through their support factory.
class ProtectedJournal {
 public:
  // The document of the current slot, exactly as verified or committed.
  const json::JsonValue& current_document() const { return state_.current_document; }
  std::uint64_t sequence() const { return state_.sequence; }
  JournalSlotId current_slot() const { return state_.current_slot; }
  // Set by a failed slot write; every later commit answers unavailable.
  bool failed() const { return state_.failed; }

 private:
  friend JournalResult<ProtectedJournal> load_protected_journal(
      std::unique_ptr<JournalSlotStore> slot_store, JournalKeyProvider& key_provider,
      RandomSource& random, const Clock& clock, JournalLoadReport* report);
  friend JournalCommitOutcome commit_journal_mutation(ProtectedJournal& journal, const Clock& clock,
                                                      const JournalMutation& mutation);
  friend struct testing::JournalFactory;
  explicit ProtectedJournal(JournalState state) : state_(std::move(state)) {}

  JournalState state_;
};

// What the service holds once the journal is open. The key storage provider
// comes first so that it outlives the keys opened on it.
struct KeyLifecycleState {
  std::unique_ptr<platform::KeyStorageProvider> key_storage;
  std::unique_ptr<CredentialKeyStore> credential_keys;
  std::unique_ptr<ProtectedJournal> journal;
};

// The credential key reconciliation of the key lifecycle, run once after the
// load; any answer other than committed fails the open.
using JournalReconciliation = std::function<JournalCommitOutcome(KeyLifecycleState&, const Clock&)>;

// Prepares the journal directory, loads (or creates) the journal with the
// machine's key store, clock and random source, and reconciles.
JournalResult<KeyLifecycleState> open_protected_journal(const JournalReconciliation& reconcile,
                                                        JournalLoadReport* report = nullptr);

// The nine embedded contract texts in one registry, the journal contract
// compiled from it (formats annotated, not asserted).
JournalResult<schema::Validator> compile_journal_contract();

JournalResult<json::JsonValue> build_genesis_journal_slot(JournalSigningKey& key,
                                                          RandomSource& random, const Clock& clock);

JournalResult<json::JsonValue> verify_journal_slot_bytes(const schema::Validator& validator,
                                                         JournalSigningKey& key,
                                                         std::string_view bytes);

JournalResult<std::pair<json::JsonValue, JournalSlotId>> choose_current_journal_slot(
    std::optional<json::JsonValue> slot_a, std::optional<json::JsonValue> slot_b);

JournalResult<void> validate_journal_schema(const schema::Validator& validator,
                                            const json::JsonValue& document);

// The 86-character signature text over the canonical `journal_record`.
JournalResult<std::string> sign_journal_record(JournalSigningKey& key,
                                               const json::JsonValue& document);
JournalResult<void> verify_journal_record_signature(JournalSigningKey& key,
                                                    const json::JsonValue& document);

// `journal_record`.`sequence` as an unsigned 64-bit integer, or conflict.
JournalResult<std::uint64_t> read_record_sequence(const json::JsonValue& document);

}  // namespace tessaryn::journal
