/*
 * Finishes key deletions and allocations that the journal still marks as pending, then checks that
 * the remaining keys match their records. Each pass picks one pending record, does the key store
 * work and commits the result to the journal, so an interrupted operation can be repeated from its
 * record. The key store call comes before the commit for deletions and allocations alike. The
 * first failure ends the run with its outcome and, if the caller asked, a cause in words. When
 * nothing is pending, the stored public keys are compared with the recorded digests, and that
 * comparison gives the final answer.
 */
#include "credentials/reconciliation.h"

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crypto/sha.h"
#include "journal/cng_keys.h"
#include "journal/journal_commits.h"
#include "journal/journal_records.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {
namespace {

using journal::JournalCommitOutcome;
using journal::JournalResult;
using journal::semantics::non_negative_integer;
using journal::semantics::text_member;
using json::JsonMember;
using json::JsonObject;
using json::JsonValue;

constexpr auto kCommitted = JournalCommitOutcome::kCommitted;
constexpr auto kConflict = JournalCommitOutcome::kConflict;
constexpr auto kUnavailable = JournalCommitOutcome::kUnavailable;

// A key as the service log names it. A name that is no valid key name is
// not repeated: the journal is the only source of the text.
std::string key_named(std::string_view name) {
  if (!journal::is_valid_key_name(name)) return "a credential key of an invalid name";
  return fmt::format("the credential key \"{}\"", name);
}

// Why the key store refused an operation on a key, in the words a key
// check uses: the key is asked for again, since the operations answer only
// their outcome. A key that is missing, or that is there and usable, leaves
// the store itself to blame.
std::string key_store_refusal(journal::CredentialKeyStore& keys, std::string_view name,
                              std::string_view failed) {
  auto inspected = keys.inspect_credential_key(name);
  if (!inspected && inspected.error().fault != journal::KeyFault::kMissing)
    return std::string(journal::key_fault_words(inspected.error().fault));
  return fmt::format("{}: the key store failed", failed);
}

// Records the cause of a refusal where one is asked for.
struct Refusal {
  std::string* why;
  JournalCommitOutcome operator()(JournalCommitOutcome outcome, std::string cause) const {
    // The outcome passes through unchanged, so a caller can record the cause and return in one
    // statement. A null pointer just drops the text.
    if (why != nullptr) *why = std::move(cause);
    return outcome;
  }
};

// A record without a state text is not pending either, so it is left to check_stored_keys rather
// than finished here.
bool is_pending(const JsonValue& key_record) {
  const auto state = text_member(key_record, "state");
  return state == "allocation_pending" || state == "delete_pending";
}

// Null covers a missing journal record, a missing section and a section that is no object; the
// caller answers kUnavailable for each.
const JsonObject* key_records_of(const journal::ProtectedJournal& journal) {
  const JsonValue* record = journal.current_document().find("journal_record");
  const JsonValue* section = record != nullptr ? record->find("key_records") : nullptr;
  return section != nullptr ? section->if_object() : nullptr;
}

// The pending record with the smallest provider key name; deletions and
// allocations are not told apart.
struct PendingKeyOperation {
  // Copies rather than views: the name is still in use while a commit replaces the document it
  // came from.
  std::string provider_key_name;
  std::string state;
};

JournalResult<std::optional<PendingKeyOperation>> first_pending_operation(
    const JsonObject& key_records) {
  std::optional<PendingKeyOperation> first;
  for (const JsonMember& entry : key_records) {
    if (!is_pending(entry.value)) continue;
    const auto name = text_member(entry.value, "provider_key_name");
    // One pending record without a name stops the search with a conflict, even when others could
    // be finished.
    if (!name) return journal::conflict();
    // Names k2, k1, k3 leave k1: k2 is taken first, k1 sorts before it, k3 does not. The pick thus
    // does not depend on the order of the section.
    if (!first || *name < first->provider_key_name) {
      first = PendingKeyOperation{std::string(*name),
                                  std::string(*text_member(entry.value, "state"))};
    }
  }
  return first;
}

// What a reset of the key's installation commits, gathered and checked
// before the key store is touched.
JournalResult<journal::InstallationResetRequest> gather_installation_reset(
    const JsonValue& document, std::string_view provider_key_name) {
  const JsonValue& key_record =
      *TRY(journal::lookup_key_record_by_provider_name(document, provider_key_name));
  auto text = [](const JsonValue& record, std::string_view name) -> JournalResult<std::string> {
    const auto value = text_member(record, name);
    if (!value) return journal::conflict();
    return std::string(*value);
  };
  journal::InstallationResetRequest request;
  request.provider_key_name = std::string(provider_key_name);
  request.device_id = TRY(text(key_record, "device_id"));
  request.predecessor_installation_id = TRY(text(key_record, "installation_id"));
  request.replacement_installation_id = TRY(text(key_record, "replacement_installation_id"));
  request.account_device_binding_id = TRY(text(key_record, "account_device_binding_id"));
  request.installation_lineage_id = TRY(text(key_record, "installation_lineage_id"));
  request.key_id = TRY(text(key_record, "key_id"));
  request.delete_transition_id = TRY(text(key_record, "delete_transition_id"));
  request.delete_receipt_digest = TRY(text(key_record, "delete_receipt_digest"));

  const JsonValue& installation =
      *TRY(journal::lookup_installation_record(document, request.predecessor_installation_id));
  const auto epoch = non_negative_integer(installation.find("installation_epoch"));
  if (!epoch) return journal::conflict();
  request.predecessor_installation_epoch = *epoch;
  request.predecessor_lineage_digest = TRY(text(installation, "installation_lineage_digest"));
  request.minimum_delivery_mode = TRY(text(installation, "minimum_delivery_mode"));

  // Without a delivery record, or with one that has no mode text, this default stands. If the
  // minimum is "envelope_enforced", lacks_enforcement_anchor then refuses the reset.
  request.delivery_mode_at_retirement = "legacy_plaintext";
  if (const auto delivery = journal::find_delivery_record_for_installation(
          document, request.predecessor_installation_id)) {
    if (const auto mode = text_member(*delivery, "delivery_mode")) {
      request.delivery_mode_at_retirement = std::string(*mode);
    }
    request.enforcement_anchor = journal::read_enforcement_anchor_digest(*delivery);
  }
  return request;
}

// An installation that required enforced delivery is never reset without
// its enforcement anchor.
bool lacks_enforcement_anchor(const journal::InstallationResetRequest& request) {
  // With a minimum of "envelope_enforced" the answer is false just when the mode at retirement is
  // the same and an anchor was read. Any other minimum, such as "legacy_plaintext", gives false at
  // once.
  return request.minimum_delivery_mode == "envelope_enforced" &&
         (request.delivery_mode_at_retirement != "envelope_enforced" ||
          !request.enforcement_anchor);
}

// Every check runs before the key is deleted: a record that cannot be
// committed keeps its key, so it never stays behind naming a key that is
// gone. A deletion repeated after the key store call finds the key absent,
// which counts as deleted.
JournalCommitOutcome finish_deletion(journal::KeyLifecycleState& state, const journal::Clock& clock,
                                     std::string_view provider_key_name, const Refusal& refuse) {
  journal::ProtectedJournal& journal = *state.journal;
  const JsonValue& document = journal.current_document();
  const std::string key = key_named(provider_key_name);
  auto key_record = journal::lookup_key_record_by_provider_name(document, provider_key_name);
  if (!key_record)
    return refuse(key_record.error(),
                  fmt::format("the key record of {}, pending deletion, cannot be read", key));
  const auto scope = text_member(**key_record, "delete_scope");
  // The two scopes call this at different points: "key_only" straight away, "installation_reset"
  // after its request has been gathered and checked.
  const auto delete_key = [&] {
    auto deleted = state.credential_keys->delete_credential_key(provider_key_name);
    if (!deleted) {
      return refuse(deleted.error(),
                    fmt::format("{}, pending deletion, {}", key,
                                key_store_refusal(*state.credential_keys, provider_key_name,
                                                  "cannot be deleted")));
    }
    return kCommitted;
  };
  const auto committed = [&](JournalCommitOutcome outcome) {
    if (outcome == kCommitted) return outcome;
    return refuse(outcome, fmt::format("the deletion of {} cannot be committed", key));
  };
  if (scope == "key_only") {
    // Deletion comes before the commit so that the record stays pending until the key is gone.
    // Committing first could leave a key in the store that no pending record asks to delete.
    if (const auto deleted = delete_key(); deleted != kCommitted) return deleted;
    return committed(journal::commit_key_only_delete(journal, clock, provider_key_name));
  }
  // An absent scope text ends here too, since an empty optional equals neither name. No key has
  // been deleted by then.
  if (scope != "installation_reset")
    return refuse(kConflict, fmt::format("the pending deletion of {} names no scope the service "
                                         "knows",
                                         key));
  auto request = gather_installation_reset(document, provider_key_name);
  if (!request) {
    return refuse(request.error(),
                  fmt::format("the pending deletion of {} lacks what the reset of its "
                              "installation needs in its key or installation record",
                              key));
  }
  if (lacks_enforcement_anchor(*request)) {
    return refuse(kConflict,
                  fmt::format("the pending deletion of {} would reset an installation that "
                              "requires enforced delivery, without its enforcement anchor",
                              key));
  }
  // The key is deleted only now, with the request complete and its anchor rule met. The request
  // holds its own copies, so nothing is left to look up before the commit.
  if (const auto deleted = delete_key(); deleted != kCommitted) return deleted;
  return committed(journal::commit_installation_reset(journal, clock, *request));
}

JournalCommitOutcome finish_allocation(journal::KeyLifecycleState& state,
                                       const journal::Clock& clock,
                                       std::string_view provider_key_name, const Refusal& refuse) {
  const std::string key = key_named(provider_key_name);
  auto key_record =
      journal::lookup_key_record_by_provider_name(state.journal->current_document(),
                                                  provider_key_name);
  if (!key_record) {
    return refuse(key_record.error(),
                  fmt::format("the key record of {}, pending allocation, cannot be read", key));
  }
  const auto purpose = text_member(**key_record, "purpose");
  // Stays empty for a missing or unlisted purpose, which is how the later test recognises one and
  // refuses with kConflict.
  std::string_view next_state;
  if (purpose == "register" || purpose == "recover") {
    next_state = "pending_owner_approval";
  } else if (purpose == "rotate") {
    next_state = "pending_rotation_request";
  }
  // The key is created (or, after an interruption, opened again by its
  // name) before its record leaves "allocation_pending".
  auto public_key = state.credential_keys->open_or_create_credential_key(provider_key_name);
  if (!public_key) {
    return refuse(public_key.error(),
                  fmt::format("{}, pending allocation, {}", key,
                              key_store_refusal(*state.credential_keys, provider_key_name,
                                                "cannot be created or opened")));
  }
  if (next_state.empty()) {
    return refuse(kConflict, fmt::format("the pending allocation of {} names no purpose the "
                                         "service knows",
                                         key));
  }
  // The digest is computed the same way as the one check_stored_keys compares with
  // public_key_sha256, so the two have to change together.
  const JournalCommitOutcome outcome = journal::commit_key_allocation_confirmation(
      *state.journal, clock, provider_key_name, next_state, crypto::sha256_base64url(*public_key));
  if (outcome == kCommitted) return outcome;
  return refuse(outcome, fmt::format("the allocation of {} cannot be committed", key));
}

// Every key record that is not pending still has its key, with the public
// key its record names.
JournalCommitOutcome check_stored_keys(journal::KeyLifecycleState& state,
                                       const JsonObject& key_records, const Refusal& refuse) {
  for (const JsonMember& entry : key_records) {
    // The caller comes here after finding nothing pending. The test keeps that precondition
    // explicit, since a record still in "allocation_pending" may have no key yet.
    if (is_pending(entry.value)) return refuse(kConflict, "a key record is still pending");
    const auto name = text_member(entry.value, "provider_key_name");
    const auto recorded = text_member(entry.value, "public_key_sha256");
    if (!name || !recorded)
      return refuse(kConflict, "a key record names no key, or no public key digest");
    // A missing key is a refusal here, although a pending deletion takes the same state as done.
    auto inspected = state.credential_keys->inspect_credential_key(*name);
    if (!inspected) {
      return refuse(inspected.error().outcome,
                    fmt::format("{} {}", key_named(*name),
                                journal::key_fault_words(inspected.error().fault)));
    }
    // Presence is not enough: a key made anew under the same name would have another public key,
    // so the digest must equal the recorded one.
    if (crypto::sha256_base64url(*inspected) != *recorded) {
      return refuse(kUnavailable, fmt::format("{} no longer matches the public key its record "
                                              "names",
                                              key_named(*name)));
    }
  }
  // An empty section also ends here, with nothing to check.
  return kCommitted;
}

}  // namespace

// Answers kCommitted once no record is pending and each stored key matches its record. The refusal
// pointer may be null, and its text is written on failure only, so a caller should read it only
// after another outcome. Records finished in earlier passes stay committed when a later one fails.
JournalCommitOutcome reconcile_pending_key_operations(journal::KeyLifecycleState& state,
                                                      const journal::Clock& clock,
                                                      std::string* refusal) {
  const Refusal refuse{refusal};
  // Each pass finishes one pending record and reads the journal again: the
  // commit replaced the current document.
  while (true) {
    // Tested on each pass, since the commit of the previous one may have left the journal failed.
    if (state.journal->failed()) return refuse(kUnavailable, "a journal write failed");
    const JsonObject* key_records = key_records_of(*state.journal);
    if (key_records == nullptr) return refuse(kUnavailable, "the journal has no key records");
    auto pending = first_pending_operation(*key_records);
    if (!pending) return refuse(pending.error(), "a pending key record names no key");
    // The loop leaves through here when no work remains. It relies on each successful commit
    // taking its record out of the two pending states; otherwise the same record would be picked
    // again.
    if (!*pending) return check_stored_keys(state, *key_records, refuse);
    const PendingKeyOperation& operation = **pending;
    // is_pending admits two states, so whatever is not a deletion is an allocation.
    const JournalCommitOutcome outcome =
        operation.state == "delete_pending"
            ? finish_deletion(state, clock, operation.provider_key_name, refuse)
            : finish_allocation(state, clock, operation.provider_key_name, refuse);
    if (outcome != kCommitted) return outcome;
  }
}

}  // namespace tessaryn::credentials
