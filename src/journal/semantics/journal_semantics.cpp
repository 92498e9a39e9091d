/*
 * Takes the journal record out of a slot document and passes it through a chain of checks. Some
 * receive a single named map of the record, fetched by check_map; the others receive the whole
 * record. TRY returns the first failure to the caller, so a check runs only if those before it
 * passed. No state is kept between checks, apart from the record they all read.
 */
#include "journal/semantics/journal_semantics.h"

#include "journal/semantics/semantic_checks.h"

namespace tessaryn::journal {

namespace {

using semantics::journal_object_member;

// A map that journal_object_member cannot deliver ends the gate with that failure, before the
// check is called.
template <class Check>
Result<void> check_map(const json::JsonValue& record, std::string_view name, Check check) {
  return check(*TRY(journal_object_member(record, name)));
}

}  // namespace

// The steps run in a fixed order and the first violation is the answer, so
// callers see the same text for the same record whatever else is wrong in it.
Result<void> validate_journal_semantics(const json::JsonValue& slot_document) {
  using namespace semantics;
  const json::JsonValue& record = *TRY(journal_record_object(slot_document));
  TRY(validate_profile_keyset_floor(record));
  TRY(check_map(record, "credential_floors", validate_credential_floor_keys));
  TRY(check_map(record, "manifest_floors", validate_connection_keys));
  TRY(check_map(record, "routing_floors", validate_catalog_keys));
  TRY(check_map(record, "bundle_floors", validate_installation_scope_keys));
  TRY(check_map(record, "credential_inventory", validate_member_keys));
  TRY(check_map(record, "manifest_inventory", validate_connection_keys));
  TRY(check_map(record, "routing_inventory", validate_catalog_keys));
  // The second look at bundle_floors comes after its key check, so an entry that breaks both rules
  // is reported for its key.
  TRY(check_map(record, "bundle_floors", validate_single_binding_per_device_installation));
  TRY(check_map(record, "installation_records", validate_installation_record_keys));
  TRY(check_map(record, "key_records", validate_key_record_keys));
  TRY(check_map(record, "key_records", validate_key_record_uniqueness));
  TRY(check_map(record, "delivery_records", validate_installation_scope_keys));
  TRY(check_map(record, "delivery_records", validate_single_binding_per_device_installation));
  TRY(check_map(record, "staged_bundles", validate_staged_bundle_keys));
  TRY(validate_rollout_admission_state(record));
  TRY(validate_credential_target_authority(record));
  TRY(validate_installation_records(record));
  TRY(validate_device_account_bindings(record));
  TRY(validate_device_installation_lineages(record));
  return validate_account_state(record);
}

}  // namespace tessaryn::journal
