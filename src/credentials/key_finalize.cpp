/*
 * Turns a key waiting in "pending_proof" into an active one on the strength of a signed register
 * receipt. finalize_credential_key verifies the receipt and hands the payload and the new keyset
 * floor to finalize_verified_receipt, which checks the payload, finds the key by key_id and
 * branches on its state. A pending key is matched to the receipt and activated by one commit; a
 * key already active is matched by the receipt's digest and answered without a commit. Both
 * branches build the answer from the payload.
 */
#include "credentials/key_finalize.h"

#include <string>

#include "admission/admission_values.h"
#include "credentials/key_lifecycle_time.h"
#include "credentials/key_states.h"
#include "credentials/reconciliation.h"
#include "journal/journal_commits.h"
#include "journal/journal_records.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {
namespace {

using admission::refuse;
using journal::JournalCommitOutcome;
using journal::semantics::equal_or_null;
using journal::semantics::member_is;
using journal::semantics::text_member;
using json::JsonObject;
using json::JsonValue;

// Stops at the first name that differs. There is no presence test here, so a member missing on
// either side is left to equal_or_null.
Result<void> require_same(const JsonValue& key_record, const JsonValue& payload,
                          std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (!equal_or_null(key_record.find(name), payload.find(name))) return refuse(kReceiptInvalid);
  }
  return {};
}

// These checks need the payload alone, so they run before the journal is searched for the key.
Result<void> check_register_receipt(const JsonValue& payload) {
  if (!member_is(payload, "operation", "register") || !member_is(payload, "state", "active") ||
      !member_is(payload, "algorithm", kCredentialKeyAlgorithm)) {
    return refuse(kReceiptInvalid);
  }
  // A register receipt replaces and deletes nothing: any of these, null
  // included, belongs to another operation.
  for (const std::string_view name :
       {"previous_key_id", "replacement_key_id", "previous_key_state", "delete_scope"}) {
    if (payload.find(name) != nullptr) return refuse(kReceiptInvalid);
  }
  if (!has_five_minute_window(payload)) return refuse(kReceiptInvalid);
  return {};
}

}  // namespace

// A missing journal record, key records that are not an object and an unknown key_id all give
// nullptr. The pointer leads into the document and must not be used after a commit replaces it.
const JsonValue* lookup_key_record_by_key_id(const JsonValue& document, std::string_view key_id) {
  const JsonValue* record = document.find("journal_record");
  const JsonValue* key_records = record != nullptr ? record->find("key_records") : nullptr;
  if (key_records == nullptr || !key_records->is_object()) return nullptr;
  for (const json::JsonMember& entry : key_records->as_object()) {
    if (member_is(entry.value, "key_id", key_id)) return &entry.value;
  }
  return nullptr;
}

// Besides the identity of the key, this compares pending_key_handle, challenge_id and
// owner_approval_id, which tie the receipt to this one enrollment.
// check_active_key_matches_receipt leaves these three out and relies on the receipt digest
// instead.
Result<void> check_pending_key_matches_receipt(const JsonValue& key_record,
                                               const JsonValue& payload) {
  TRY(require_same(key_record, payload,
                   {"device_id", "account_device_binding_id", "installation_lineage_id",
                    "installation_id", "pending_key_handle", "key_id", "challenge_id",
                    "owner_approval_id", "algorithm", "public_key_sha256"}));
  if (!member_is(key_record, "purpose", "register")) return refuse(kReceiptInvalid);
  return {};
}

// Compares two recorded times, the proof's and the receipt's, without the current time, so the
// result for the same pair does not change when the call is repeated later. A missing time makes
// the receipt invalid, while times too far apart make it expired.
Result<void> check_receipt_proof_window(const JsonValue& key_record, const JsonValue& payload) {
  const auto proved_at = date_time_member(key_record, "proof_generated_at");
  const auto issued_at = date_time_member(payload, "issued_at");
  if (!proved_at || !issued_at) return refuse(kReceiptInvalid);
  if (!within_five_minutes(*issued_at, *proved_at)) return fail(std::string(kReceiptExpired));
  return {};
}

Result<void> check_active_key_matches_receipt(const JsonValue& document,
                                              const JsonValue& key_record, const JsonValue& payload,
                                              std::string_view receipt_digest) {
  TRY(require_same(key_record, payload,
                   {"device_id", "account_device_binding_id", "installation_lineage_id",
                    "installation_id", "key_id", "algorithm", "public_key_sha256"}));
  const auto installation_id = text_member(key_record, "installation_id");
  if (!installation_id) return refuse(kReceiptInvalid);
  auto installation = journal::lookup_installation_record(document, *installation_id);
  if (!installation) return refuse(kReceiptInvalid);
  const JsonValue& found = **installation;
  // The receipt that registered a reset installation is kept apart from the
  // lineage digest the reset carried over.
  const std::string_view digest_member = member_is(found, "origin", "reset")
                                             ? "registration_receipt_digest"
                                             : "installation_lineage_digest";
  // The digest is what recognises the same receipt: another receipt for this key, with equal
  // members but a different digest, is refused.
  if (!member_is(found, "state", kInstallationCurrentBound) ||
      !member_is(found, digest_member, receipt_digest)) {
    return refuse(kReceiptInvalid);
  }
  return {};
}

Result<JsonValue> finalize_credential_key(journal::KeyLifecycleState& state,
                                          const admission::ProfileTrustVerifier& verifier,
                                          const journal::Clock& clock,
                                          const JsonValue& profile_keyset,
                                          const JsonValue& receipt) {
  // The start supplies both the time and the keyset floor for the verification below, so it must
  // come first.
  SignedOperationStart start = TRY(start_signed_key_operation(state, clock));
  admission::VerifiedSignedObject verified = TRY(admission::verify_credential_receipt(
      verifier, profile_keyset, receipt, start.now.instant, start.floor_before));
  // The payload is passed by reference and the floor is moved; they are separate members, so the
  // move leaves the payload intact.
  return finalize_verified_receipt(state, clock, receipt, verified.payload,
                                   std::move(verified.floor));
}

// A name missing from the payload becomes null in the answer. After an activation this cannot
// happen, because the five ids were required as text before the commit.
JsonValue build_key_finalize_answer(const JsonValue& payload) {
  JsonObject answer;
  for (const std::string_view name : {"account_device_binding_id", "device_id", "installation_id",
                                      "installation_lineage_id", "key_id"}) {
    const JsonValue* value = payload.find(name);
    answer.insert_or_assign(name, value != nullptr ? json::clone_json_value(*value) : JsonValue());
  }
  answer.insert_or_assign("kind", JsonValue("credential_key_operation"));
  answer.insert_or_assign("operation", JsonValue("finalize"));
  answer.insert_or_assign("state", JsonValue("active"));
  return JsonValue(std::move(answer));
}

Result<JsonValue> finalize_verified_receipt(journal::KeyLifecycleState& state,
                                            const journal::Clock& clock, const JsonValue& receipt,
                                            const JsonValue& payload, JsonValue floor_after) {
  TRY(check_register_receipt(payload));
  // The digest is taken over the receipt as received, not over its payload; it is the value the
  // installation record is later compared with.
  const std::string receipt_digest = TRY(admission::digest_credential_receipt(receipt));

  const auto key_id = text_member(payload, "key_id");
  if (!key_id) return refuse(kReceiptInvalid);
  const JsonValue& document = state.journal->current_document();
  const JsonValue* found = lookup_key_record_by_key_id(document, *key_id);
  if (found == nullptr) return refuse(kReceiptInvalid);
  // A copy: the commit below replaces the document the record lives in.
  const JsonValue key_record = json::clone_json_value(*found);

  // On this branch nothing is committed and floor_after is dropped.
  if (member_is(key_record, "state", "active")) {
    // Answered from the installation record, whatever keyset came along.
    TRY(check_active_key_matches_receipt(document, key_record, payload, receipt_digest));
    return build_key_finalize_answer(payload);
  }
  // A key in another state, such as "delete_pending", cannot be activated by a register receipt.
  if (!member_is(key_record, "state", "pending_proof")) return refuse(kReceiptInvalid);
  TRY(check_pending_key_matches_receipt(key_record, payload));
  TRY(check_receipt_proof_window(key_record, payload));
  // The first view points into the copied key record and the others into the payload, so they stay
  // valid while the commit replaces the document.
  const auto provider_key_name = text_member(key_record, "provider_key_name");
  const auto binding_id = text_member(payload, "account_device_binding_id");
  const auto lineage_id = text_member(payload, "installation_lineage_id");
  const auto device_id = text_member(payload, "device_id");
  const auto installation_id = text_member(payload, "installation_id");
  if (!provider_key_name || !binding_id || !lineage_id || !device_id || !installation_id) {
    return refuse(kReceiptInvalid);
  }
  // The new keyset floor is handed over together with the activation, so it is not stored for a
  // receipt that failed a check above.
  const JournalCommitOutcome outcome = journal::commit_key_activation(
      *state.journal, clock, *provider_key_name, *binding_id, *device_id, *installation_id, *key_id,
      *lineage_id, receipt_digest, std::move(floor_after));
  if (outcome != JournalCommitOutcome::kCommitted) {
    return refuse(outcome);
  }
  return build_key_finalize_answer(payload);
}

}  // namespace tessaryn::credentials
