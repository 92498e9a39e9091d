/*
 * Opens the stored target envelope of one scope with the currently bound device key and runs the
 * chosen profile's plugin over the opened payload. The journal supplies the key name and the
 * envelope floor, the resolved anchor names which stored envelope to load, and the decryption
 * takes key, floor and envelope together. The caller gets the plugin's result paired with an
 * authority status built afterwards. The connection step tests the store and the validators for
 * null before the opening step dereferences them.
 */
#include "credentials/managed_target/target_connection.h"

#include <string>

#include "credentials/managed_target/authority_status.h"
#include "credentials/managed_target/managed_delivery_journal.h"
#include "delivery/delivery_anchor.h"
#include "delivery/delivery_codes.h"
#include "delivery/envelope_opening.h"
#include "delivery/floor_records.h"
#include "delivery/scope_keys.h"
#include "delivery/target_material_container.h"
#include "journal/semantics/journal_access.h"
#include "runtime/plugin_execution.h"
#include "runtime/target_only_registry.h"

namespace tessaryn::credentials {

Result<delivery::OpenedTargetPayload> decrypt_target_material_with_active_key(
    ManagedTargetServices& services, std::string_view scope_key,
    std::string_view expected_source_authority_digest, const DateTime& now) {
  const journal::ProtectedJournal& journal = *services.key_lifecycle.journal;
  const CurrentBoundKey bound = TRY(find_current_bound_key(journal));
  const auto key_name = journal::semantics::text_member(*bound.key_record, "provider_key_name");
  if (!key_name) return fail(std::string(codes::kStateUnavailable));
  const delivery::ResolvedDeliveryAnchor anchor = TRY(delivery::resolve_target_delivery_anchor(
      journal, *services.store, scope_key, expected_source_authority_digest, now));
  // The floor is parsed before the envelope is loaded, so a floor that does not parse stops the
  // call early.
  const json::JsonValue floor_entry =
      TRY(delivery::find_target_envelope_floor(journal.current_document(), scope_key));
  const delivery::TargetEnvelopeFloor floor =
      TRY(delivery::parse_target_envelope_floor(floor_entry));
  const json::JsonValue envelope = TRY(
      delivery::load_scoped_target_envelope(*services.store, anchor.target_material_digest,
                                            scope_key, anchor.credential_target_envelope_digest));
  if (!envelope.is_object()) return fail(std::string(delivery::codes::kDecryptFailed));
  return delivery::decrypt_credential_target_envelope(envelope, floor, *key_name,
                                                      *services.key_lifecycle.credential_keys,
                                                      services.validators->secret_payload);
}

Result<ManagedTargetConnection> open_managed_target_connection(
    ManagedTargetServices& services, const ipc::ConnectManagedTargetPayload& payload,
    std::string_view member_id) {
  const journal::ProtectedJournal& journal = *services.key_lifecycle.journal;
  TRY(verify_managed_target_scope(journal, payload.scope));
  const std::string scope_key = managed_target_scope_key(payload.scope);
  if (services.store == nullptr) return fail(std::string(codes::kInvalidCommand));
  // Pruning dereferences the store, so the null test has to stay above it. It also runs before the
  // anchor is resolved and the envelope loaded.
  TRY(delivery::prune_unanchored_target_materials(journal, *services.store));
  if (services.validators == nullptr) return fail(std::string(codes::kInvalidCommand));
  const DateTime now = TRY(services.now());
  // Its materials' secrets wipe themselves when it goes out of scope.
  const delivery::OpenedTargetPayload opened = TRY(decrypt_target_material_with_active_key(
      services, scope_key, payload.expected_source_authority_digest, now));
  runtime::RenderSecretPayload execution = TRY(runtime::execute_target_plugin(
      runtime::target_only_plugin_registry(), opened, payload.profile_id, std::string(member_id)));
  // The status is not unwrapped with TRY because the plugin's secret already exists by now: an
  // early return has to wipe the profile first.
  auto status = build_managed_target_authority_status(journal, scope_key, services.store);
  if (!status) {
    json::zeroize_json_value(execution.profile);
    return fail(std::move(status.error()));
  }
  // Moving the execution hands its secret to the caller, who owns it from here on.
  return ManagedTargetConnection{std::move(*status), std::move(execution)};
}

}  // namespace tessaryn::credentials
