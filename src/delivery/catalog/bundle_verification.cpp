/*
 * Takes the raw bytes of a managed bundle through parsing, keyset trust, signature, identity,
 * time, subscription and floor checks, and returns the facts and new journal maps in one struct.
 * Each stage relies on the ones before it: the keyset proves the bundle signature, and the
 * verified keyset payload then serves the envelopes, manifests and routing snapshot. Those three
 * yield floor records, which are admitted to the inventories and merged into the journal's floors.
 * The first failing step returns its code, and nothing is written to the journal, so recording the
 * result is left to the caller.
 */
#include "delivery/catalog/bundle_verification.h"

#include <array>

#include "admission/profile_trust.h"
#include "delivery/bundle_checks.h"
#include "delivery/catalog/bundle_floors.h"
#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/connection_manifests.h"
#include "delivery/catalog/credential_envelopes.h"
#include "delivery/catalog/delivery_mode.h"
#include "delivery/catalog/routing_snapshot.h"
#include "delivery/catalog/shared_checks.h"
#include "json/reader.h"

namespace tessaryn::delivery::catalog {

namespace {

// Accepts 1 to 786432 bytes. The size is tested before parsing, so an oversized input costs no
// parse, and the contract is applied to the parsed value before any member is looked up.
Result<json::JsonValue> parse_bundle(const ManagedBundleVerifier& verifier,
                                     std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxBundleBytes) return code_error(kBundleIncomplete);
  auto bundle = json::parse_strict_json(bytes);
  if (!bundle || !verifier.bundle.is_valid(*bundle)) return code_error(kBundleIncomplete);
  return std::move(*bundle);
}

// Null stands for a missing member, another kind or an empty array alike. The pointer refers into
// `payload`, which has to outlive it.
const json::JsonArray* non_empty_array(const json::JsonValue& payload, std::string_view name) {
  const json::JsonValue* member = payload.find(name);
  if (member == nullptr || !member->is_array() || member->as_array().empty()) return nullptr;
  return &member->as_array();
}

Result<std::string> required_text(const json::JsonValue& payload, std::string_view name) {
  const auto text = text_member(payload, name);
  if (!text) return code_error(kBundleIncomplete);
  return std::string(*text);
}

}  // namespace

// Compares with the ids held in the journal context, so a correctly signed bundle made for another
// device or installation is still refused.
Result<void> check_bundle_link(const json::JsonValue& payload,
                               const ManagedDeliveryJournalContext& context) {
  if (!text_member_is(payload, "account_device_binding_id", context.account_device_binding_id) ||
      !text_member_is(payload, "installation_lineage_id", context.installation_lineage_id) ||
      !text_member_is(payload, "device_id", context.device_id) ||
      !text_member_is(payload, "installation_id", context.installation_id))
    return code_error(kBundleLinkInvalid);
  return ok();
}

// For a server time of 12:00:00, `issued_at` must be 12:00:00, `verified_until` 12:15:00 and
// `cache_until` 12:00:00 the next day, each exactly. `now` is held against `cache_until` rather
// than `verified_until`, so at 13:00 this bundle still passes, and at exactly 12:00:00 the next
// day it no longer does.
Result<void> check_client_capabilities(const json::JsonValue& payload, const DateTime& now) {
  const DateTime server_time =
      TRY(read_timestamp_member(payload, "server_time", kBundleIncomplete));
  const json::JsonValue* capabilities = payload.find("client_capabilities");
  if (capabilities == nullptr || !capabilities->is_object() || capabilities->as_object().empty())
    return code_error(kBundleIncomplete);
  const DateTime issued_at =
      TRY(read_timestamp_member(*capabilities, "issued_at", kBundleIncomplete));
  const DateTime verified_until =
      TRY(read_timestamp_member(*capabilities, "verified_until", kBundleIncomplete));
  const DateTime cache_until =
      TRY(read_timestamp_member(*capabilities, "cache_until", kBundleIncomplete));
  if (issued_at != server_time ||
      TRY(shifted_or(issued_at, 900, kBundleLinkInvalid)) != verified_until ||
      TRY(shifted_or(issued_at, 86400, kBundleLinkInvalid)) != cache_until)
    return code_error(kBundleLinkInvalid);
  TRY(check_not_after_skew(issued_at, now, kBundleLinkInvalid));
  if (!(now < cache_until)) return code_error(kBundleLinkInvalid);
  return ok();
}

// The shape is judged here first so that a missing or mistyped member answers `kBundleIncomplete`;
// the shared check called last reports malformed content with the link code instead.
Result<void> check_subscription(const json::JsonValue& payload, const DateTime& now) {
  const json::JsonValue* subscription = payload.find("subscription");
  if (subscription == nullptr || !subscription->is_object() || subscription->as_object().empty() ||
      !text_member(*subscription, "state") || subscription->find("managed_access") == nullptr ||
      !subscription->find("managed_access")->is_bool())
    return code_error(kBundleIncomplete);
  return check_bundle_subscription(payload, now);
}

Result<VerifiedManagedBundle> verify_accepted_managed_bundle(
    const ManagedBundleVerifier& verifier, std::string_view bundle_bytes,
    const journal::ProtectedJournal& journal, const DateTime& now) {
  // A failed journal cannot vouch for floors or ids, so it is refused before any bundle byte is
  // parsed.
  if (journal.failed()) return code_error(kStateUnavailable);
  json::JsonValue bundle = TRY(parse_bundle(verifier, bundle_bytes));
  ManagedDeliveryJournalContext context =
      TRY(read_managed_delivery_journal_context(journal.current_document()));

  const json::JsonValue* transcript = bundle.find("signed_transcript");
  if (transcript == nullptr || !transcript->is_object()) return code_error(kBundleIncomplete);
  const json::JsonValue* payload_value = transcript->find("payload");
  if (payload_value == nullptr || !payload_value->is_object()) return code_error(kBundleIncomplete);
  // `payload`, and the arrays and snapshot found in it later, refer into `bundle`. That is why
  // `bundle` is moved into the result only as the last step.
  const json::JsonValue& payload = *payload_value;
  const json::JsonValue* keyset = payload.find("profile_keyset");
  if (keyset == nullptr) return code_error(kBundleIncomplete);
  // The keyset arrives inside the bundle it is meant to prove, so it has to pass the embedded
  // trust and the journal's keyset floor before any of its keys is used.
  admission::VerifiedKeyset verified_keyset = TRY(admission::verify_profile_keyset(
      verifier.trust, *keyset, now, *context.profile_keyset_floor, std::nullopt));
  const json::JsonValue& keyset_payload = verified_keyset.payload;

  // The server time is needed before the signature check because the signature is judged as of
  // that time. The skew test comes in between, so a time too far ahead of `now` cannot be used for
  // it.
  const DateTime server_time =
      TRY(read_timestamp_member(payload, "server_time", kBundleIncomplete));
  TRY(check_not_after_skew(server_time, now, kBundleSignatureInvalid));
  TRY(admission::verify_keyset_signed_object(bundle, keyset_payload, server_time,
                                             kBundleSignatureInvalid));
  // From here on the payload is covered by a verified signature; the checks below decide whether
  // this installation may use it now.
  TRY(check_bundle_link(payload, context));
  TRY(check_client_capabilities(payload, now));
  TRY(check_subscription(payload, now));
  std::optional<json::JsonValue> delivery_record =
      TRY(check_delivery_mode(*transcript, payload, keyset_payload, context, now));

  // One digest covers the payload alone, the other the whole document. A bundle with the same
  // payload but a change elsewhere in the document therefore differs from the floor at an equal
  // revision.
  const std::string payload_digest = TRY(canonical_digest_or(payload, kBundleIncomplete));
  const std::string bundle_digest = TRY(canonical_digest_or(bundle, kBundleIncomplete));
  const bool same_as_floor = TRY(compare_with_bundle_floor(payload, payload_digest, bundle_digest,
                                                           context.stored_bundle_floor));

  const json::JsonArray* envelopes = non_empty_array(payload, "credential_envelopes");
  const json::JsonArray* manifests = non_empty_array(payload, "connection_manifests");
  if (envelopes == nullptr || manifests == nullptr) return code_error(kBundleIncomplete);
  FloorRecords credential_floors;
  const EnvelopeIndex envelope_index =
      TRY(verify_credential_envelopes(*envelopes, keyset_payload, context, now, credential_floors));
  const std::string catalog_id = TRY(required_text(payload, "catalog_id"));
  VerifiedManifests verified_manifests =
      TRY(verify_connection_manifests(*manifests, keyset_payload, context, now, catalog_id));
  const json::JsonValue* snapshot = payload.find("routing_snapshot");
  if (snapshot == nullptr) return code_error(kBundleIncomplete);
  // The routing snapshot comes last of the three because it is checked against the indexes of both
  // the manifests and the envelopes.
  json::JsonValue routing_floor =
      TRY(verify_routing_snapshot(*snapshot, keyset_payload, context, now, catalog_id,
                                  verified_manifests.index, envelope_index));
  // A bundle carries one routing floor; putting it in a map of one entry lets it go through the
  // same admission and merge as the other two kinds.
  FloorRecords routing_floors;
  routing_floors.emplace(
      catalog_scope_key(context.account_device_binding_id, context.device_id, catalog_id),
      std::move(routing_floor));

  const auto bundle_revision = unsigned_member(payload, "bundle_revision");
  if (!bundle_revision) return code_error(kBundleIncomplete);

  VerifiedManagedBundle result;
  // The record holds `bundle_digest` as a view, so the local string must stay alive and unchanged
  // through the three admissions.
  auto admission = [&](std::string_view member, std::size_t limit) {
    return InventoryAdmission{member, same_as_floor, *bundle_revision, bundle_digest, limit};
  };
  result.credential_inventory = TRY(admit_inventory_records(
      credential_floors, *context.credential_floors, *context.credential_inventory,
      admission("member_id", kCredentialMapLimit)));
  result.manifest_inventory = TRY(admit_inventory_records(
      verified_manifests.floors, *context.manifest_floors, *context.manifest_inventory,
      admission("connection_id", kManifestMapLimit)));
  result.routing_inventory = TRY(
      admit_inventory_records(routing_floors, *context.routing_floors, *context.routing_inventory,
                              admission("catalog_id", kRoutingMapLimit)));

  // Without a stored floor the comparison above answers false, as for a first bundle. A journal
  // that already enforces envelopes must have a floor, so its absence here is treated as broken
  // state and not as a first bundle.
  if (delivery_mode_of(context.stored_delivery_record) == "envelope_enforced" &&
      context.stored_bundle_floor == nullptr)
    return code_error(kStateUnavailable);

  // Merging follows admission, and both read the context's floors, never the merged ones, so a key
  // new to the journal is still recognised as new.
  result.credential_floors =
      TRY(merge_floor_map(*context.credential_floors, credential_floors, kCredentialMapLimit));
  result.manifest_floors =
      TRY(merge_floor_map(*context.manifest_floors, verified_manifests.floors, kManifestMapLimit));
  result.routing_floors =
      TRY(merge_floor_map(*context.routing_floors, routing_floors, kRoutingMapLimit));

  result.bundle_id = TRY(required_text(payload, "bundle_id"));
  result.catalog_id = catalog_id;
  result.delivery_mode = TRY(required_text(payload, "delivery_mode"));
  result.minimum_delivery_mode = TRY(required_text(payload, "minimum_delivery_mode"));
  // The four ids are taken from the journal context; `check_bundle_link` has already shown that
  // the payload carries the same ones.
  result.bundle_floor = BundleFloor{context.account_device_binding_id,
                                    context.installation_lineage_id,
                                    context.device_id,
                                    context.installation_id,
                                    result.bundle_id,
                                    *bundle_revision,
                                    payload_digest,
                                    bundle_digest};
  result.bundle_revision = *bundle_revision;
  result.profile_keyset_floor = std::move(verified_keyset.floor);
  result.delivery_record = std::move(delivery_record);
  result.same_as_floor = same_as_floor;
  result.provider_key_name = std::move(context.provider_key_name);
  result.bundle = std::move(bundle);
  return result;
}

}  // namespace tessaryn::delivery::catalog
