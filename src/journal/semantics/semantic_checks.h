#pragma once

// The family checks that validate_journal_semantics and
// validate_journal_transition run in their fixed orders. Each reads the
// journal record object (semantic checks) or two whole slot documents
// (transition checks) and answers success or its first violation.

#include "base/result.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::journal::semantics {

// Profile keyset floor of one record.
Result<void> validate_profile_keyset_floor(const JsonValue& record);
// Credential floors: each key built from its entry, without repeats.
Result<void> validate_credential_floor_keys(const JsonObject& floors);

// Semantic map keys, one check per key form.
Result<void> validate_connection_keys(const JsonObject& map);
Result<void> validate_catalog_keys(const JsonObject& map);
Result<void> validate_installation_scope_keys(const JsonObject& map);
Result<void> validate_member_keys(const JsonObject& map);
Result<void> validate_installation_record_keys(const JsonObject& map);
Result<void> validate_staged_bundle_keys(const JsonObject& map);
Result<void> validate_key_record_keys(const JsonObject& map);
Result<void> validate_single_binding_per_device_installation(const JsonObject& map);
Result<void> validate_device_account_bindings(const JsonValue& record);
Result<void> validate_device_installation_lineages(const JsonValue& record);

Result<void> validate_key_record_uniqueness(const JsonObject& key_records);
Result<void> validate_rollout_admission_state(const JsonValue& record);
Result<void> validate_account_state(const JsonValue& record);
Result<void> validate_credential_target_authority(const JsonValue& record);
Result<void> validate_installation_records(const JsonValue& record);

// Transition checks over (previous slot document, next slot document).
Result<void> validate_installation_pointer_transition(const JsonValue& previous,
                                                      const JsonValue& next);
Result<void> validate_registration_receipt_anchor_transition(const JsonValue& previous,
                                                             const JsonValue& next);
Result<void> validate_profile_keyset_floor_transition(const JsonValue& previous,
                                                      const JsonValue& next);
Result<void> validate_rollout_admission_transition(const JsonValue& previous,
                                                   const JsonValue& next);
Result<void> validate_credential_target_authority_transition(const JsonValue& previous,
                                                             const JsonValue& next);
Result<void> validate_current_installation_transition(const JsonValue& previous,
                                                      const JsonValue& next);
Result<void> validate_inventory_retention(const JsonValue& previous, const JsonValue& next);
Result<void> validate_key_record_transition(const JsonValue& previous, const JsonValue& next);

// Steps 4 to 11 of the transition check: every rule after the chain itself.
Result<void> validate_journal_transition_rules(const JsonValue& previous, const JsonValue& next);

}  // namespace tessaryn::journal::semantics
