/*
 * Carries out an installation reset against the journal document, or answers one that the same
 * receipt already finished. perform_installation_reset takes one of three paths: a finished reset
 * is read back from the installation records, a key already in "delete_pending" is resumed, and
 * otherwise the receipt is verified, matched to the journal and given a new installation id before
 * the first commit. Both paths that change the journal end in completed_or_conflict, which reads
 * the document afresh. References into the document hold until a commit replaces it, so values
 * needed later are copied first.
 */
#include "credentials/installation_reset.h"

#include <array>
#include <cstdint>

#include "admission/admission_values.h"
#include "credentials/account_scope.h"
#include "credentials/key_finalize.h"
#include "credentials/key_lifecycle_time.h"
#include "credentials/key_states.h"
#include "credentials/reconciliation.h"
#include "credentials/reset_readiness.h"
#include "crypto/base64.h"
#include "journal/semantics/journal_access.h"
#include "journal/semantics/journal_semantics.h"

namespace tessaryn::credentials {
namespace {

using admission::member_at;
using admission::refuse;
using journal::JournalCommitOutcome;
using journal::semantics::equal_or_null;
using journal::semantics::member_is;
using journal::semantics::non_negative_integer;
using journal::semantics::text_member;
using json::JsonObject;
using json::JsonValue;

// Reads the payload straight from the receipt as handed in, for the paths that match it to records
// by digest and do not go through verify_reset_receipt.
const JsonValue& receipt_payload(const JsonValue& receipt) {
  return member_at(receipt, {"signed_transcript", "payload"});
}

// Equal JSON values, the receipt's member present.
bool same(const JsonValue& payload, std::string_view name, const JsonValue& record,
          std::string_view record_name) {
  // The presence test comes first, so a member missing from the receipt fails here instead of
  // being left to equal_or_null, which is given a pointer that may be null.
  const JsonValue* value = payload.find(name);
  return value != nullptr && equal_or_null(value, record.find(record_name));
}
bool same(const JsonValue& payload, const JsonValue& record, std::string_view name) {
  return same(payload, name, record, name);
}

// Unlike same, this makes no presence test of its own: a member missing from the payload goes to
// equal_or_null as a null pointer.
bool all_same(const JsonValue& payload, const JsonValue& record,
              std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (!equal_or_null(payload.find(name), record.find(name))) return false;
  }
  return true;
}

// The receipt's validity window against the current time: a receipt from
// the future is refused as an expired one is.
Result<void> check_receipt_times(const JsonValue& payload, const DateTime& now) {
  const auto issued_at = date_time_member(payload, "issued_at");
  if (!issued_at) return refuse(kReceiptInvalid);
  // The issue instant itself passes, since only an earlier current time is refused.
  if (now < *issued_at) return refuse(kReceiptExpired);
  // Schema version 2 receipts carry no expiry.
  if (non_negative_integer(payload.find("schema_version")) == 2u) return {};
  const auto expires_at = date_time_member(payload, "expires_at");
  if (!expires_at) return refuse(kReceiptInvalid);
  // The end is exclusive: with issued_at 10:00:00 and expires_at 10:05:00, a current time of
  // 10:04:59 passes and 10:05:00 is refused as expired.
  if (!(now < *expires_at) || !(*issued_at < *expires_at)) return refuse(kReceiptExpired);
  return {};
}

// Ties a verified payload to this journal: first the operation and the epoch step, then the
// identity of the key, last that the key belongs to the current installation. A mismatch in any of
// them gives the same code, so the caller cannot tell from the answer which member differed.
Result<void> check_receipt_authorizes_reset(const JsonValue& payload, const JsonValue& key_record,
                                            const JsonValue& installation,
                                            const JsonValue& journal_record) {
  const auto epoch = non_negative_integer(installation.find("installation_epoch"));
  // The largest epoch has no successor: adding 1 to UINT64_MAX would wrap to 0, so it is refused
  // before the sum is made.
  if (!epoch || *epoch == UINT64_MAX) return refuse(kReceiptInvalid);
  const JsonValue next_epoch = JsonValue::from_u64(*epoch + 1);
  // The receipt must name both ends of the step. With the installation at epoch 4 it has to carry
  // previous_installation_epoch 4 and replacement_installation_epoch 5; a receipt made for epoch 3
  // fails on the first of these. The previous key state and the lineage digest are compared with
  // the records in the same way, so a receipt issued before either changed no longer fits.
  if (!member_is(payload, "operation", "authorize_delete") ||
      !member_is(payload, "delete_scope", "installation_reset") ||
      !member_is(payload, "state", "revoked") ||
      !same(payload, "previous_key_state", key_record, "state") ||
      !member_is(payload, "delivery_mode", "legacy_plaintext") ||
      !same(payload, installation, "minimum_delivery_mode") ||
      !same(payload, "previous_installation_epoch", installation, "installation_epoch") ||
      !same(payload, "previous_installation_lineage_digest", installation,
            "installation_lineage_digest") ||
      !equal_or_null(payload.find("replacement_installation_epoch"), &next_epoch)) {
    return refuse(kReceiptInvalid);
  }
  for (const std::string_view name :
       {"device_id", "account_device_binding_id", "installation_lineage_id", "installation_id",
        "key_id", "algorithm", "public_key_sha256"}) {
    if (!same(payload, key_record, name)) return refuse(kReceiptInvalid);
  }
  // The key record stands in the payload's place here: its installation_id must be present and
  // equal the journal's current_installation_id, so a key left from another installation cannot
  // carry the reset.
  if (!same(key_record, "installation_id", journal_record, "current_installation_id")) {
    return refuse(kReceiptInvalid);
  }
  return {};
}

// The receipt, its signature and its window, under the keyset the journal
// holds; answers the verified payload.
Result<JsonValue> verify_reset_receipt(const admission::ProfileTrustVerifier& verifier,
                                       const JsonValue& journal_record, const JsonValue& receipt,
                                       const journal::Clock& clock) {
  // The keyset comes from the journal's own floor, not from the caller; a journal that holds none
  // cannot verify a receipt and refuses it.
  const JsonValue& floor = member_at(journal_record, {"profile_keyset_floor"});
  const JsonValue* keyset = floor.find("profile_keyset");
  if (keyset == nullptr) return refuse(kReceiptInvalid);
  // One clock reading serves both the signature check and the window check, so the two cannot
  // disagree about the time.
  auto text = clock.now_timestamp();
  if (!text) return refuse(text.error());
  const auto now = parse_rfc3339(*text);
  if (!now) return refuse(kReceiptInvalid);
  admission::VerifiedSignedObject verified =
      TRY(admission::verify_credential_receipt(verifier, *keyset, receipt, *now, floor));
  TRY(check_receipt_times(verified.payload, *now));
  return std::move(verified.payload);
}

// Reads the document from the journal again, because the commits before this call may have
// replaced it. Committed steps that left no matching replacement installation are a conflict, not
// an empty answer.
Result<JsonValue> completed_or_conflict(const journal::ProtectedJournal& journal,
                                        const JsonValue& receipt, std::string_view digest) {
  std::optional<JsonValue> answer =
      TRY(find_completed_installation_reset(journal.current_document(), receipt, digest));
  if (!answer) return refuse(kProtectedJournalConflict);
  return std::move(*answer);
}

// The key is delete_pending already: only the receipt that began the
// deletion may finish it.
Result<JsonValue> resume_installation_reset(journal::KeyLifecycleState& state,
                                            const journal::Clock& clock,
                                            const JsonValue& key_record, const JsonValue& receipt,
                                            std::string_view digest) {
  // These comparisons come before the reconciliation because key_record lives in the document that
  // a commit replaces; it is not read afterwards. The receipt's signature and time window are not
  // checked on this path: the digest recorded with the pending deletion identifies it, so a
  // receipt that has expired since can still finish its reset.
  if (!member_is(key_record, "delete_scope", "installation_reset") ||
      !member_is(key_record, "delete_receipt_digest", digest) ||
      !equal_or_null(key_record.find("delete_transition_id"),
                     receipt_payload(receipt).find("transition_id"))) {
    return refuse(kReceiptInvalid);
  }
  const JournalCommitOutcome reconciled = reconcile_pending_key_operations(state, clock);
  if (reconciled != JournalCommitOutcome::kCommitted) return refuse(reconciled);
  return completed_or_conflict(*state.journal, receipt, digest);
}

}  // namespace

// The state is part of the match, so a record with the same installation_id that is still current
// is passed over.
const JsonValue* find_retired_installation_record(const JsonObject& installation_records,
                                                  const JsonValue& payload) {
  for (const json::JsonMember& entry : installation_records) {
    if (member_is(entry.value, "state", kInstallationRetired) &&
        equal_or_null(entry.value.find("installation_id"), payload.find("installation_id"))) {
      return &entry.value;
    }
  }
  return nullptr;
}

// Looks at records in every state, so the id of a retired installation counts as taken too.
bool installation_id_in_use(const JsonObject& installation_records,
                            std::string_view installation_id) {
  for (const json::JsonMember& entry : installation_records) {
    if (member_is(entry.value, "installation_id", installation_id)) return true;
  }
  return false;
}

// Looks for the replacement first and checks it against the receipt second. An empty optional
// means that this receipt has not completed a reset of the current installation, which lets the
// caller go on; an error means that a replacement was found but does not fit, or that the records
// cannot be read.
Result<std::optional<JsonValue>> find_completed_installation_reset(
    const JsonValue& document, const JsonValue& receipt, std::string_view receipt_digest) {
  const JsonValue& record = member_at(document, {"journal_record"});
  const JsonValue* installations = record.find("installation_records");
  if (installations == nullptr || !installations->is_object())
    return refuse(kProtectedJournalConflict);
  const JsonValue* current = record.find("current_installation_id");
  const JsonValue* replacement = nullptr;
  for (const json::JsonMember& entry : installations->as_object()) {
    const JsonValue& candidate = entry.value;
    // Both current states count, so the receipt is still answered after a new key has been
    // registered and has bound the replacement installation.
    if (equal_or_null(candidate.find("installation_id"), current) &&
        (member_is(candidate, "state", kInstallationCurrentUnbound) ||
         member_is(candidate, "state", kInstallationCurrentBound)) &&
        member_is(candidate, "origin", "reset") &&
        member_is(candidate, "lineage_reset_receipt_digest", receipt_digest)) {
      replacement = &candidate;
      break;
    }
  }
  if (replacement == nullptr) return std::optional<JsonValue>();

  const JsonValue& payload = receipt_payload(receipt);
  // The digest has matched by now, so a difference in these members is laid to the receipt and
  // answered kReceiptInvalid.
  if (!equal_or_null(replacement->find("lineage_predecessor_installation_id"),
                     payload.find("installation_id")) ||
      !equal_or_null(replacement->find("lineage_reset_transition_id"),
                     payload.find("transition_id")) ||
      !equal_or_null(replacement->find("device_id"), payload.find("device_id")) ||
      !equal_or_null(replacement->find("installation_lineage_id"),
                     payload.find("installation_lineage_id")) ||
      !equal_or_null(replacement->find("installation_epoch"),
                     payload.find("replacement_installation_epoch"))) {
    return refuse(kReceiptInvalid);
  }
  // A later reset of the device removes this one's predecessor.
  if (const JsonValue* predecessor =
          find_retired_installation_record(installations->as_object(), payload)) {
    // Here the journal's two records are held against each other: the retired one must name the
    // same receipt and point to the replacement found above. A disagreement is a conflict in the
    // journal, while a payload that differs from the retired record, tested next, is an invalid
    // receipt.
    if (!member_is(*predecessor, "retirement_receipt_digest", receipt_digest) ||
        !equal_or_null(predecessor->find("replacement_installation_id"),
                       replacement->find("installation_id"))) {
      return refuse(kProtectedJournalConflict);
    }
    if (!all_same(payload, *predecessor,
                  {"device_id", "account_device_binding_id", "installation_id",
                   "installation_lineage_id", "key_id"})) {
      return refuse(kReceiptInvalid);
    }
  }

  JsonObject answer;
  // The ids come from the receipt because the old key's record need not exist any more. A missing
  // or non-text member refuses the answer instead of putting null into it.
  for (const std::string_view name : {"account_device_binding_id", "device_id", "installation_id",
                                      "installation_lineage_id", "key_id"}) {
    const JsonValue* value = payload.find(name);
    if (value == nullptr || !value->is_string()) return refuse(kReceiptInvalid);
    answer.insert_or_assign(name, json::clone_json_value(*value));
  }
  // The replacement's id was drawn at random during the reset, so it is taken from the journal
  // record.
  const JsonValue* replacement_id = replacement->find("installation_id");
  if (replacement_id == nullptr || !replacement_id->is_string())
    return refuse(kProtectedJournalConflict);
  answer.insert_or_assign("kind", JsonValue("credential_key_operation"));
  answer.insert_or_assign("operation", JsonValue("reset_installation"));
  answer.insert_or_assign("replacement_installation_id", json::clone_json_value(*replacement_id));
  answer.insert_or_assign("state", JsonValue("deleted"));
  return std::optional<JsonValue>(JsonValue(std::move(answer)));
}

// The order is what makes an interrupted deletion recoverable: the mark is committed before the
// key is deleted, so a stop in between leaves a "delete_pending" record that a later
// reconciliation can pick up.
JournalCommitOutcome begin_key_delete(journal::KeyLifecycleState& state,
                                      const KeyDeleteRequest& request,
                                      const journal::Clock& clock) {
  // Earlier unfinished key operations are settled first. This may replace the document, so the key
  // record is looked up after it.
  if (const auto reconciled = reconcile_pending_key_operations(state, clock);
      reconciled != JournalCommitOutcome::kCommitted) {
    return reconciled;
  }
  const JsonValue* key_record =
      lookup_key_record_by_key_id(state.journal->current_document(), request.key_id);
  if (key_record == nullptr) return JournalCommitOutcome::kConflict;
  // The state limit holds for the installation reset scope alone; for another scope this function
  // passes the key on to the commit whatever its state.
  if (request.delete_scope == journal::DeleteScope::kInstallationReset &&
      !member_is(*key_record, "state", "active") &&
      !member_is(*key_record, "state", "recovery_required")) {
    return JournalCommitOutcome::kConflict;
  }
  const auto provider_key_name = text_member(*key_record, "provider_key_name");
  if (!provider_key_name) return JournalCommitOutcome::kConflict;
  // The commit replaces the document the name lives in.
  const std::string name(*provider_key_name);
  // The view points into the request's own string, which outlives the commit.
  const std::optional<std::string_view> replacement =
      request.replacement_installation_id
          ? std::optional<std::string_view>(*request.replacement_installation_id)
          : std::nullopt;
  if (const auto marked = journal::commit_key_delete_pending(
          *state.journal, clock, name, request.delete_scope, request.transition_id,
          request.receipt_digest, replacement);
      marked != JournalCommitOutcome::kCommitted) {
    return marked;
  }
  // An outcome other than committed here does not undo the mark: the key stays pending deletion,
  // and perform_installation_reset takes its resume path on the next call.
  return reconcile_pending_key_operations(state, clock);
}

Result<JsonValue> perform_installation_reset(journal::KeyLifecycleState& state,
                                             const admission::ProfileTrustVerifier& verifier,
                                             const JsonValue& receipt,
                                             journal::RandomSource& random,
                                             const journal::Clock& clock) {
  journal::ProtectedJournal& journal = *state.journal;
  if (journal.failed()) return refuse(JournalCommitOutcome::kUnavailable);
  const JsonValue& document = journal.current_document();
  if (!journal::validate_journal_semantics(document)) return refuse(kProtectedJournalConflict);
  const std::string digest = TRY(admission::digest_credential_receipt(receipt));
  // This comes before the key checks because a finished reset has removed the key they look for; a
  // repeated receipt would otherwise be answered kResetNotReady.
  if (std::optional<JsonValue> completed =
          TRY(find_completed_installation_reset(document, receipt, digest))) {
    return std::move(*completed);
  }

  // Everything read from the record below is used before the first commit
  // replaces the document.
  const JsonValue& record = member_at(document, {"journal_record"});
  const JsonValue* key_records = record.find("key_records");
  if (key_records == nullptr || !key_records->is_object()) return refuse(kProtectedJournalConflict);
  // Exactly one key record is required: with none there is nothing to delete, and with two the
  // reset would not cover both.
  if (key_records->as_object().size() != 1) return fail(std::string(kResetNotReady));
  const JsonValue& only_key = key_records->as_object().begin()->value;
  // A pending deletion is tested before readiness and verification, since those checks are for a
  // reset that has yet to begin.
  if (member_is(only_key, "state", "delete_pending")) {
    return resume_installation_reset(state, clock, only_key, receipt, digest);
  }
  const ResetCandidate candidate = TRY(check_installation_reset_readiness(record));
  const JsonValue payload = TRY(verify_reset_receipt(verifier, record, receipt, clock));
  TRY(check_receipt_authorizes_reset(payload, *candidate.key_record, *candidate.installation,
                                     record));

  // The id is "ins_" followed by 16 random bytes in base64url. A failed random source stops the
  // reset here, with the journal still unchanged.
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = random.fill_random(bytes); !filled) return refuse(filled.error());
  std::string replacement = "ins_" + crypto::encode_base64url(bytes);
  // A taken id is a journal that cannot be trusted, not bad luck to draw again.
  const JsonValue* installations = record.find("installation_records");
  if (installations == nullptr || !installations->is_object() ||
      installation_id_in_use(installations->as_object(), replacement)) {
    return refuse(kProtectedJournalConflict);
  }
  // Both views point into payload, a local value that does not change with the journal; the
  // request below then takes its own copies.
  const auto key_id = text_member(payload, "key_id");
  const auto transition_id = text_member(payload, "transition_id");
  if (!key_id || !transition_id) return refuse(kReceiptInvalid);
  // The request owns its strings, so it stays valid while begin_key_delete commits. The
  // replacement id is moved in last, after the test for a taken id has used it.
  const KeyDeleteRequest request{std::string(*key_id), std::string(*transition_id), digest,
                                 std::move(replacement), journal::DeleteScope::kInstallationReset};
  // From this call on, document, record, only_key and candidate may refer to a replaced document
  // and must not be read; the answer below goes through the journal instead.
  if (const auto deleted = begin_key_delete(state, request, clock);
      deleted != JournalCommitOutcome::kCommitted) {
    return refuse(deleted);
  }
  return completed_or_conflict(journal, receipt, digest);
}

}  // namespace tessaryn::credentials
