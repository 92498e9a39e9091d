#pragma once

// The commits of the key lifecycle, rollout admission and managed delivery:
// each one mutation of the current `journal_record` run through
// commit_journal_mutation. A mutation that finds the record not as it requires
// answers conflict; nothing changes on any outcome but committed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "journal/clock_random.h"
#include "journal/journal_records.h"
#include "journal/outcome.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::journal {

// A register key record "allocation_pending" under
// "device=...|installation=...|pending=...".
JournalCommitOutcome commit_key_allocation(ProtectedJournal& journal, const Clock& clock,
                                           std::string_view device_id,
                                           std::string_view installation_id,
                                           std::string_view provider_key_name,
                                           std::string_view pending_key_handle,
                                           const json::JsonValue& enrollment_capability);

// "allocation_pending" becomes `next_state` ("pending_owner_approval" or
// "pending_rotation_request") with the public key digest.
JournalCommitOutcome commit_key_allocation_confirmation(ProtectedJournal& journal,
                                                        const Clock& clock,
                                                        std::string_view provider_key_name,
                                                        std::string_view next_state,
                                                        std::string_view public_key_sha256);

JournalCommitOutcome commit_enrollment_capability_refresh(
    ProtectedJournal& journal, const Clock& clock, std::string_view device_id,
    std::string_view installation_id, std::string_view pending_key_handle,
    const json::JsonValue& enrollment_capability);

// With either flag the key record moves to "pending_proof" under its binding
// key; the profile keyset floor is always replaced.
JournalCommitOutcome commit_key_proof(
    ProtectedJournal& journal, const Clock& clock, bool from_owner_approval,
    bool replaces_challenge, std::string_view provider_key_name,
    std::string_view account_device_binding_id, std::string_view installation_lineage_id,
    std::string_view key_id, std::string_view challenge_id, std::string_view challenge_digest,
    std::string_view challenge_expires_at, std::string_view owner_approval_id,
    std::string_view proof_generated_at, std::string_view device_id,
    std::string_view installation_id, std::string_view pending_key_handle,
    json::JsonValue profile_keyset_floor);

// The key becomes "active" and its installation "current_bound".
JournalCommitOutcome commit_key_activation(
    ProtectedJournal& journal, const Clock& clock, std::string_view provider_key_name,
    std::string_view account_device_binding_id, std::string_view device_id,
    std::string_view installation_id, std::string_view key_id,
    std::string_view installation_lineage_id, std::string_view receipt_digest,
    json::JsonValue profile_keyset_floor);

enum class DeleteScope : std::uint8_t { kKeyOnly, kInstallationReset };

JournalCommitOutcome commit_key_delete_pending(
    ProtectedJournal& journal, const Clock& clock, std::string_view provider_key_name,
    DeleteScope scope, std::string_view delete_transition_id,
    std::string_view delete_receipt_digest,
    std::optional<std::string_view> replacement_installation_id);

JournalCommitOutcome commit_key_only_delete(ProtectedJournal& journal, const Clock& clock,
                                            std::string_view provider_key_name);

// What the pending key reconciliation gathers for a reset, from the key
// record, the retiring installation's record and its delivery record.
struct InstallationResetRequest {
  std::string provider_key_name;
  std::string device_id;
  std::string account_device_binding_id;
  std::string predecessor_installation_id;
  std::string key_id;
  std::string delete_transition_id;
  std::string delete_receipt_digest;
  std::string replacement_installation_id;
  std::string delivery_mode_at_retirement;
  std::optional<std::string> enforcement_anchor;
  std::uint64_t predecessor_installation_epoch = 0;
  std::string installation_lineage_id;
  std::string minimum_delivery_mode;
  std::string predecessor_lineage_digest;
};

// Retires the installation, drops what its binding held and starts its
// reset successor, "current_unbound".
JournalCommitOutcome commit_installation_reset(ProtectedJournal& journal, const Clock& clock,
                                               const InstallationResetRequest& request);

// The fresh, unbound record of the journal's current installation.
JournalCommitOutcome commit_current_installation_record(
    ProtectedJournal& journal, const Clock& clock, std::string_view device_id,
    std::string_view installation_id, std::string_view installation_lineage_digest);

JournalCommitOutcome commit_rollout_admission_result(ProtectedJournal& journal, const Clock& clock,
                                                     json::JsonValue profile_keyset_floor,
                                                     std::string_view scope_key,
                                                     const json::JsonObject& floor,
                                                     const json::JsonObject& anchor);

JournalCommitOutcome commit_managed_bundle_floors(ProtectedJournal& journal, const Clock& clock,
                                                  const json::JsonValue& profile_keyset_floor,
                                                  std::string_view scope_key,
                                                  const json::JsonObject& bundle_floor);

// The whole credential-target delivery state of one binding scope, keyed by
// the caller's copies of the scope key and staged bundle key.
JournalCommitOutcome commit_credential_target_delivery(
    ProtectedJournal& journal, const Clock& clock,
    const CredentialTargetDeliveryTransition& transition, std::string scope_key,
    std::optional<std::string> staged_bundle_key);

// The replacement becomes the record only while the current record still
// equals the expected one; any difference is a conflict.
JournalCommitOutcome commit_journal_record_replacement(ProtectedJournal& journal,
                                                       const Clock& clock, json::JsonValue expected,
                                                       json::JsonValue replacement);

}  // namespace tessaryn::journal
