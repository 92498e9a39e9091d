#include "credentials/reconciliation.h"

#include <optional>
#include <string_view>

#include "crypto/sha.h"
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

bool is_pending(const JsonValue& key_record) {
  const auto state = text_member(key_record, "state");
  return state == "allocation_pending" || state == "delete_pending";
}

const JsonObject* key_records_of(const journal::ProtectedJournal& journal) {
  const JsonValue* record = journal.current_document().find("journal_record");
  const JsonValue* section = record != nullptr ? record->find("key_records") : nullptr;
  return section != nullptr ? section->if_object() : nullptr;
}

// The pending record with the smallest provider key name; deletions and
// allocations are not told apart.
struct PendingKeyOperation {
  std::string provider_key_name;
  std::string state;
};

JournalResult<std::optional<PendingKeyOperation>> first_pending_operation(
    const JsonObject& key_records) {
  std::optional<PendingKeyOperation> first;
  for (const JsonMember& entry : key_records) {
    if (!is_pending(entry.value)) continue;
    const auto name = text_member(entry.value, "provider_key_name");
    if (!name) return journal::conflict();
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

  request.delivery_mode_at_retirement = "legacy_plaintext";
  if (const auto delivery = journal::find_delivery_record_for_installation(
          document, request.predecessor_installation_id)) {
    if (const auto mode = text_member(*delivery, "delivery_mode")) {
      request.delivery_mode_at_retirement = std::string(*mode);
    }
    request.enforcement_anchor = journal::read_enforcement_anchor_digest(*delivery);
  }
  // An installation that required enforced delivery is never reset without
  // its enforcement anchor.
  if (request.minimum_delivery_mode == "envelope_enforced" &&
      (request.delivery_mode_at_retirement != "envelope_enforced" ||
       !request.enforcement_anchor)) {
    return journal::conflict();
  }
  return request;
}

// Every check runs before the key is deleted: a record that cannot be
// committed keeps its key, so it never stays behind naming a key that is
// gone. A deletion repeated after the key store call finds the key absent,
// which counts as deleted.
JournalCommitOutcome finish_deletion(journal::KeyLifecycleState& state, const journal::Clock& clock,
                                     std::string_view provider_key_name) {
  journal::ProtectedJournal& journal = *state.journal;
  const JsonValue& document = journal.current_document();
  auto key_record = journal::lookup_key_record_by_provider_name(document, provider_key_name);
  if (!key_record) return key_record.error();
  const auto scope = text_member(**key_record, "delete_scope");
  if (scope == "key_only") {
    if (auto deleted = state.credential_keys->delete_credential_key(provider_key_name); !deleted)
      return deleted.error();
    return journal::commit_key_only_delete(journal, clock, provider_key_name);
  }
  if (scope != "installation_reset") return kConflict;
  auto request = gather_installation_reset(document, provider_key_name);
  if (!request) return request.error();
  if (auto deleted = state.credential_keys->delete_credential_key(provider_key_name); !deleted)
    return deleted.error();
  return journal::commit_installation_reset(journal, clock, *request);
}

JournalCommitOutcome finish_allocation(journal::KeyLifecycleState& state,
                                       const journal::Clock& clock,
                                       std::string_view provider_key_name) {
  auto key_record =
      journal::lookup_key_record_by_provider_name(state.journal->current_document(),
                                                  provider_key_name);
  if (!key_record) return key_record.error();
  const auto purpose = text_member(**key_record, "purpose");
  std::string_view next_state;
  if (purpose == "register" || purpose == "recover") {
    next_state = "pending_owner_approval";
  } else if (purpose == "rotate") {
    next_state = "pending_rotation_request";
  }
  // The key is created (or, after an interruption, opened again by its
  // name) before its record leaves "allocation_pending".
  auto public_key = state.credential_keys->open_or_create_credential_key(provider_key_name);
  if (!public_key) return public_key.error();
  if (next_state.empty()) return kConflict;
  return journal::commit_key_allocation_confirmation(*state.journal, clock, provider_key_name,
                                                     next_state, crypto::sha256_base64url(*public_key));
}

// Every key record that is not pending still has its key, with the public
// key its record names.
JournalCommitOutcome check_stored_keys(journal::KeyLifecycleState& state,
                                       const JsonObject& key_records) {
  for (const JsonMember& entry : key_records) {
    if (is_pending(entry.value)) return kConflict;
    const auto name = text_member(entry.value, "provider_key_name");
    const auto recorded = text_member(entry.value, "public_key_sha256");
    if (!name || !recorded) return kConflict;
    auto exported = state.credential_keys->export_credential_public_key(*name);
    if (!exported) return exported.error();
    if (!*exported) return kUnavailable;
    if (crypto::sha256_base64url(**exported) != *recorded) return kUnavailable;
  }
  return kCommitted;
}

}  // namespace

JournalCommitOutcome reconcile_pending_key_operations(journal::KeyLifecycleState& state,
                                                      const journal::Clock& clock) {
  // Each pass finishes one pending record and reads the journal again: the
  // commit replaced the current document.
  while (true) {
    if (state.journal->failed()) return kUnavailable;
    const JsonObject* key_records = key_records_of(*state.journal);
    if (key_records == nullptr) return kUnavailable;
    auto pending = first_pending_operation(*key_records);
    if (!pending) return pending.error();
    if (!*pending) return check_stored_keys(state, *key_records);
    const PendingKeyOperation& operation = **pending;
    const JournalCommitOutcome outcome =
        operation.state == "delete_pending"
            ? finish_deletion(state, clock, operation.provider_key_name)
            : finish_allocation(state, clock, operation.provider_key_name);
    if (outcome != kCommitted) return outcome;
  }
}

}  // namespace tessaryn::credentials
