/*
 * Opens one member's encrypted credentials from a bundle and records the bundle in the journal
 * before handing them out. The envelope is found by member, its content key unwrapped, and its
 * payload decrypted, parsed and matched against the bundle's manifests. The next journal record is
 * then derived from the bundle and compared with a clone of the present one to decide whether a
 * commit is due; a failed commit withholds the secret. The opened secret travels as canonical
 * text, which a separate last step parses again into the payload for rendering.
 */
#include "delivery/catalog/member_credentials.h"

#include <array>
#include <optional>

#include "base/text.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/connection_manifests.h"
#include "delivery/catalog/credential_envelopes.h"
#include "delivery/catalog/shared_checks.h"
#include "delivery/envelope_crypto.h"
#include "delivery/scope_keys.h"
#include "journal/journal_commits.h"
#include "json/canonical.h"
#include "json/reader.h"

namespace tessaryn::delivery::catalog {

namespace {

// A malformed field, an unusable key and a failed authentication tag share this code, so the
// answer does not tell which step went wrong.
auto decrypt_failed() { return code_error(kEnvelopeDecryptFailed); }

// A parsed secret payload, wiped however the opening ends.
struct SecretValue {
  json::JsonValue value;
  // A part moved out before the end, such as the profile in build_member_secret_payload, passes to
  // its new owner and is not wiped here.
  ~SecretValue() { json::drop_zeroized_json_value(std::move(value)); }
};

// Envelopes without a transcript or protected header are passed over. Null means that no header
// names the member, which the caller reports as not found and not as a decryption failure.
const json::JsonValue* find_member_envelope(const json::JsonArray& envelopes,
                                            std::string_view member_id) {
  for (const json::JsonValue& envelope : envelopes) {
    const json::JsonValue* transcript = envelope.find("signed_transcript");
    const json::JsonValue* header = transcript ? transcript->find("protected") : nullptr;
    if (header != nullptr && text_member_is(*header, "member_id", member_id)) return &envelope;
  }
  return nullptr;
}

// The content key: `encrypted_key` unwrapped by the device credential key.
// Every failure, the key store's included, is the one decrypt-failure code.
Result<crypto::SecretBytes> unwrap_member_key(const json::JsonValue& transcript,
                                              std::string_view provider_key_name,
                                              journal::CredentialKeyStore& key_store) {
  const auto text = text_member(transcript, "encrypted_key");
  if (!text) return decrypt_failed();
  auto wrapped = decode_exact_base64url(*text, kWrappedKeySize);
  if (!wrapped) return decrypt_failed();
  auto key = unwrap_content_key(key_store, provider_key_name, *wrapped);
  if (!key) return decrypt_failed();
  return std::move(*key);
}

// The plaintext of the envelope, 1 to 65536 bytes.
Result<crypto::SecretBytes> decrypt_payload(const json::JsonValue& transcript,
                                            const json::JsonValue& header,
                                            const crypto::SecretBytes& content_key) {
  const auto nonce_text = text_member(transcript, "nonce");
  if (!nonce_text) return decrypt_failed();
  auto nonce = decode_exact_base64url(*nonce_text, kNonceBytes);
  if (!nonce) return decrypt_failed();
  const auto ciphertext_text = text_member(transcript, "ciphertext");
  const auto tag_text = text_member(transcript, "tag");
  if (!ciphertext_text || !tag_text) return decrypt_failed();
  auto sealed = decode_sealed_content(*ciphertext_text, *tag_text);
  if (!sealed) return decrypt_failed();

  // The header is bound to the ciphertext as associated data: a changed member_id or transport in
  // it makes decryption fail. Its canonical form is used, so the check depends on the header's
  // content and not on how it was spelled in transit.
  auto associated_data = json::canonical_json(json::clone_json_value(header));
  if (!associated_data) return decrypt_failed();
  auto cipher = crypto::new_aes256_gcm_cipher(content_key.span());
  if (!cipher) return decrypt_failed();
  const std::string_view aad = *associated_data;
  auto plaintext = cipher->decrypt(
      *nonce, {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()}, sealed->span());
  // AES-GCM can authenticate an empty message, so a good tag does not rule out an empty plaintext
  // and the size needs its own test.
  if (!plaintext || plaintext->empty() || plaintext->size() > kMaxSealedPayloadBytes)
    return decrypt_failed();
  return std::move(*plaintext);
}

// No copy of the secret is made; the view is good while the bytes live.
std::string_view as_text(const crypto::SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Steps 6 to 19: the envelope opened and its payload checked.
Result<OpenedMemberCredentials> open_envelope(const ManagedBundleVerifier& verifier,
                                              const json::JsonValue& payload,
                                              const json::JsonValue& envelope,
                                              std::string_view provider_key_name,
                                              journal::CredentialKeyStore& key_store) {
  const json::JsonValue* transcript = envelope.find("signed_transcript");
  const json::JsonValue* header = transcript ? transcript->find("protected") : nullptr;
  if (transcript == nullptr || !transcript->is_object() || header == nullptr ||
      !header->is_object())
    return decrypt_failed();
  const auto header_member = text_member(*header, "member_id");
  const auto header_transport = text_member(*header, "transport");
  if (!header_member || !header_transport) return decrypt_failed();

  const crypto::SecretBytes content_key =
      TRY(unwrap_member_key(*transcript, provider_key_name, key_store));
  const crypto::SecretBytes plaintext = TRY(decrypt_payload(*transcript, *header, content_key));
  const std::string_view text = as_text(plaintext);
  if (!text::is_valid_utf8(text)) return decrypt_failed();
  auto parsed = json::parse_strict_secret_json(text);
  if (!parsed) return decrypt_failed();
  SecretValue secret{std::move(*parsed)};

  // The identity inside the payload has to repeat the one in the header, so a secret sealed for
  // one member cannot be returned under the name of another.
  if (!verifier.member_secret.is_valid(secret.value) ||
      !text_member_is(secret.value, "member_id", *header_member) ||
      !text_member_is(secret.value, "transport", *header_transport))
    return decrypt_failed();
  // A failure of the next two checks concerns the bundle and not the encryption, so their own
  // codes go back to the caller instead of the decrypt failure.
  const json::JsonValue* member = TRY(find_bundle_manifest_member(payload, *header_member));
  const json::JsonValue* profile = secret.value.find("profile");
  TRY(check_member_profile_variant(*member, profile != nullptr ? *profile : json::JsonValue()));

  // The sender must have encrypted the canonical text itself.
  auto canonical = json::canonical_secret_json(secret.value);
  // Text that parses to the same value but is spelled differently, with extra spaces for instance,
  // is refused, because the canonical form written back no longer equals it.
  if (!canonical || canonical->view() != text) return decrypt_failed();
  return OpenedMemberCredentials{std::string(*header_member), std::string(*header_transport),
                                 crypto::SecretString(text)};
}

// Steps 20 to 26: the next journal record from the base record.
Result<json::JsonValue> build_next_record(const VerifiedManagedBundle& bundle,
                                          const json::JsonValue& payload,
                                          const json::JsonValue& base) {
  // Starts from a full copy, so members not touched below carry over unchanged and comparing the
  // result with the base shows whether the bundle brings anything new. The floors and inventories
  // are replaced whole, not merged.
  json::JsonValue next = json::clone_json_value(base);
  json::JsonObject& record = next.as_object();
  record.insert_or_assign("profile_keyset_floor",
                          json::clone_json_value(bundle.profile_keyset_floor));
  record.insert_or_assign("credential_floors",
                          json::JsonValue(json::JsonObject(bundle.credential_floors)));
  record.insert_or_assign("manifest_floors",
                          json::JsonValue(json::JsonObject(bundle.manifest_floors)));
  record.insert_or_assign("routing_floors",
                          json::JsonValue(json::JsonObject(bundle.routing_floors)));
  record.insert_or_assign("credential_inventory",
                          json::JsonValue(json::JsonObject(bundle.credential_inventory)));
  record.insert_or_assign("manifest_inventory",
                          json::JsonValue(json::JsonObject(bundle.manifest_inventory)));
  record.insert_or_assign("routing_inventory",
                          json::JsonValue(json::JsonObject(bundle.routing_inventory)));

  const BundleFloor& floor = bundle.bundle_floor;
  const std::string scope_key =
      target_scope_key(floor.account_device_binding_id, floor.device_id, floor.installation_id);
  const std::string install_key = installation_key(floor.device_id, floor.installation_id);

  json::JsonValue* installations = record.find("installation_records");
  json::JsonValue* installation = installations != nullptr && installations->is_object()
                                      ? installations->as_object().find(install_key)
                                      : nullptr;
  // The entry is found by its key, so its own state, binding and lineage are compared as well; a
  // mismatch means the journal does not hold the installation the bundle floor describes.
  if (installation == nullptr || !installation->is_object() ||
      !text_member_is(*installation, "state", "current_bound") ||
      !text_member_is(*installation, "account_device_binding_id",
                      floor.account_device_binding_id) ||
      !text_member_is(*installation, "installation_lineage_id", floor.installation_lineage_id))
    return code_error(kStateUnavailable);
  const auto minimum = text_member(*installation, "minimum_delivery_mode");
  const std::string_view raised = bundle.minimum_delivery_mode;
  // The minimum can stay or rise but not fall: legacy to legacy, legacy to enforced and enforced
  // to enforced pass, while enforced to legacy is refused. A missing minimum is refused too, and
  // "envelope_prepared" does not count as a minimum on either side.
  const bool allowed =
      minimum && ((*minimum == "legacy_plaintext" &&
                   (raised == "legacy_plaintext" || raised == "envelope_enforced")) ||
                  (*minimum == "envelope_enforced" && raised == "envelope_enforced"));
  if (!allowed) return code_error(kEnvelopeRequired);
  installation->as_object().insert_or_assign("minimum_delivery_mode", json::JsonValue(raised));

  // Fetching a map also clears this installation's entries from it, while entries of other
  // installations stay. Each call below therefore has an effect even if nothing is inserted
  // afterwards.
  auto scope_map = [&](std::string_view name) -> Result<json::JsonObject*> {
    json::JsonValue* map = record.find(name);
    if (map == nullptr || !map->is_object()) return code_error(kStateUnavailable);
    remove_scope_records(map->as_object(), floor.account_device_binding_id, floor.device_id,
                         floor.installation_id);
    return &map->as_object();
  };
  json::JsonObject* bundle_floors = TRY(scope_map("bundle_floors"));
  bundle_floors->insert_or_assign(scope_key, json::JsonValue(bundle_floor_to_json(floor)));
  json::JsonObject* delivery_records = TRY(scope_map("delivery_records"));
  if (bundle.delivery_record)
    delivery_records->insert_or_assign(scope_key, json::clone_json_value(*bundle.delivery_record));
  // Called whatever the mode, so a bundle that is not a prepare drops what an earlier prepare had
  // staged.
  json::JsonObject* staged_bundles = TRY(scope_map("staged_bundles"));
  if (bundle.delivery_mode != "envelope_prepared") return next;

  const json::JsonValue* transcript = bundle.bundle.find("signed_transcript");
  const auto transition = text_member(payload, "transition_id");
  const json::JsonValue* receipt = transcript ? transcript->find("delivery_receipt") : nullptr;
  if (!transition || receipt == nullptr) return code_error(kTransitionInvalid);
  const json::JsonValue& receipt_payload = *TRY(signed_payload_of(*receipt, kTransitionInvalid));
  const auto expires_at = text_member(receipt_payload, "expires_at");
  if (!expires_at) return code_error(kTransitionInvalid);
  const std::string receipt_digest = TRY(canonical_digest_or(*receipt, kTransitionInvalid));
  // A staged entry is the bundle floor's fields plus these three, which the rollback reads back:
  // the transition and receipt digest to match the pending prepare, the expiry to bound the time
  // in which it may be withdrawn.
  json::JsonObject staged = bundle_floor_to_json(floor);
  staged.insert_or_assign("transition_id", json::JsonValue(*transition));
  staged.insert_or_assign("prepare_receipt_digest", json::JsonValue(receipt_digest));
  staged.insert_or_assign("expires_at", json::JsonValue(*expires_at));
  // A scope key S with transition T gives the key S|transition=T; the entry is later found by its
  // fields, not by this key.
  staged_bundles->insert_or_assign(scope_key + "|transition=" + std::string(*transition),
                                   json::JsonValue(std::move(staged)));
  return next;
}

}  // namespace

// All three identifiers must match. An entry of the same device and installation under another
// binding stays, and find_scope_record reports it as a conflict on the next read.
void remove_scope_records(json::JsonObject& map, std::string_view account_device_binding_id,
                          std::string_view device_id, std::string_view installation_id) {
  std::erase_if(map.members(), [&](const json::JsonMember& entry) {
    return text_member_is(entry.value, "account_device_binding_id", account_device_binding_id) &&
           text_member_is(entry.value, "device_id", device_id) &&
           text_member_is(entry.value, "installation_id", installation_id);
  });
}

// The scan does not stop at the first match, so a member listed twice is caught across manifests
// as well as within one, and a malformed manifest after the match still fails the search. The
// result points into the payload.
Result<const json::JsonValue*> find_bundle_manifest_member(const json::JsonValue& payload,
                                                           std::string_view member_id) {
  const json::JsonValue* manifests = payload.find("connection_manifests");
  if (manifests == nullptr || !manifests->is_array()) return code_error(kBundleIncomplete);
  if (manifests->as_array().empty()) return code_error(kBundleLinkInvalid);
  const json::JsonValue* match = nullptr;
  for (const json::JsonValue& manifest : manifests->as_array()) {
    const json::JsonValue* transcript = manifest.find("signed_transcript");
    if (transcript == nullptr || !transcript->is_object() || transcript->as_object().empty())
      return code_error(kManifestSignatureInvalid);
    const json::JsonValue* manifest_payload = transcript->find("payload");
    const json::JsonValue* members = manifest_payload != nullptr && manifest_payload->is_object()
                                         ? manifest_payload->find("members")
                                         : nullptr;
    if (members == nullptr || !members->is_array()) return code_error(kManifestSignatureInvalid);
    for (const json::JsonValue& member : members->as_array()) {
      if (!text_member_is(member, "member_id", member_id)) continue;
      if (match != nullptr) return code_error(kBundleLinkInvalid);
      match = &member;
    }
  }
  if (match == nullptr) return code_error(kBundleLinkInvalid);
  return match;
}

// The member comes from the bundle's manifest and the profile from the decrypted secret; this
// makes sure that the two describe the same kind of connection.
Result<void> check_member_profile_variant(const json::JsonValue& member,
                                          const json::JsonValue& profile) {
  TRY(check_execution_variant(member));
  const ExecutionVariantNames names = TRY(read_execution_variant_names(member));
  if (!text_member_is(profile, "transport", names.transport)) return code_error(kBundleLinkInvalid);
  // Other transports have no auth or tunnel rows to compare here, so agreement on the transport is
  // enough for them.
  if (names.transport != "caskline") return ok();

  const json::JsonValue* auth = profile.find("auth");
  const auto auth_mode = auth != nullptr ? text_member(*auth, "mode") : std::nullopt;
  std::string_view expected_contract;
  if (auth_mode == "password") {
    expected_contract = "caskline-ssh-password-v1";
  } else if (auth_mode == "key") {
    expected_contract = "caskline-ssh-key-v1";
  } else {
    return code_error(kBundleLinkInvalid);
  }

  struct TunnelRow {
    std::string_view mode, flag, plain_variant, tls_variant;
  };
  // Mode "websocket" with use_tls true expects caskline.websocket_tls.v1, with false
  // caskline.websocket.v1. For "http_connect" the flag is read from tls_after_connect instead, so
  // a profile carrying only use_tls is refused.
  static constexpr std::array<TunnelRow, 3> kTunnelRows = {{
      {"direct", "use_tls", "caskline.direct.v1", "caskline.direct_tls.v1"},
      {"websocket", "use_tls", "caskline.websocket.v1", "caskline.websocket_tls.v1"},
      {"http_connect", "tls_after_connect", "caskline.http_connect.v1",
       "caskline.http_connect_tls.v1"},
  }};
  const json::JsonValue* tunnel = profile.find("tunnel_transport");
  if (tunnel == nullptr || !tunnel->is_object()) return code_error(kBundleLinkInvalid);
  const auto tunnel_mode = text_member(*tunnel, "mode");
  for (const TunnelRow& row : kTunnelRows) {
    if (tunnel_mode != row.mode) continue;
    const json::JsonValue* flag = tunnel->find(row.flag);
    // A missing flag is not taken as false.
    if (flag == nullptr || !flag->is_bool()) return code_error(kBundleLinkInvalid);
    const std::string_view expected_variant = flag->as_bool() ? row.tls_variant : row.plain_variant;
    if (names.variant_id != expected_variant || names.credential_contract_id != expected_contract)
      return code_error(kBundleLinkInvalid);
    return ok();
  }
  // Reached when the mode is absent or in no row; a new tunnel mode needs a row above before its
  // profiles are accepted.
  return code_error(kBundleLinkInvalid);
}

// Nothing is committed until the envelope has opened, and the secret is returned only after the
// commit has succeeded or was not needed. A bundle whose member cannot be opened therefore does
// not move the journal's floors.
Result<OpenedMemberCredentials> open_managed_member_credentials(
    const ManagedBundleVerifier& verifier, const VerifiedManagedBundle& bundle,
    std::string_view member_id, journal::ProtectedJournal& journal,
    journal::CredentialKeyStore& key_store, const journal::Clock& clock) {
  if (journal.failed()) return code_error(kStateUnavailable);
  const json::JsonValue* current = journal.current_document().find("journal_record");
  if (current == nullptr || !current->is_object()) return code_error(kStateUnavailable);
  json::JsonValue base = json::clone_json_value(*current);

  const json::JsonValue* transcript = bundle.bundle.find("signed_transcript");
  const json::JsonValue* payload = transcript != nullptr ? transcript->find("payload") : nullptr;
  if (payload == nullptr || !payload->is_object()) return decrypt_failed();
  const json::JsonValue* envelopes = payload->find("credential_envelopes");
  if (envelopes == nullptr || !envelopes->is_array()) return decrypt_failed();
  const json::JsonValue* envelope = find_member_envelope(envelopes->as_array(), member_id);
  if (envelope == nullptr) return code_error(kEnvelopeNotFound);

  // Released (and wiped) with this frame unless it is returned.
  OpenedMemberCredentials opened =
      TRY(open_envelope(verifier, *payload, *envelope, bundle.provider_key_name, key_store));

  json::JsonValue next = TRY(build_next_record(bundle, *payload, base));
  // The bundle's own claim and this comparison must agree. Same as the floor and unchanged returns
  // without a commit; same but changed is unavailable state; new but unchanged is a conflict; new
  // and changed goes on to the commit.
  const bool unchanged = next == base;
  if (bundle.same_as_floor) {
    if (!unchanged) return code_error(kStateUnavailable);
    return opened;
  }
  if (unchanged) return code_error(kJournalConflict);
  const std::string_view failure = journal::outcome_code_text(
      journal::commit_journal_record_replacement(journal, clock, std::move(base), std::move(next)));
  if (!failure.empty()) return code_error(failure);
  return opened;
}

Result<runtime::RenderSecretPayload> build_member_secret_payload(OpenedMemberCredentials opened) {
  // `opened` is released, its secret wiped, when this returns.
  const OpenedMemberCredentials& input = opened;
  // Has no initial value; each branch below sets it or returns. A new transport needs a branch
  // here, or its members end in the migration code.
  ipc::TransportKind transport;
  if (input.transport == "naive") {
    transport = ipc::TransportKind::naive;
  } else if (input.transport == "trust_tunnel") {
    transport = ipc::TransportKind::trust_tunnel;
  } else if (input.transport == "caskline") {
    transport = ipc::TransportKind::caskline;
  } else if (input.transport == "vless") {
    transport = ipc::TransportKind::vless;
  } else {
    return code_error(kMigrationRequired);
  }
  if (!text::is_valid_utf8(input.secret_json.view())) return decrypt_failed();
  auto parsed = json::parse_strict_secret_json(input.secret_json.view());
  if (!parsed) return decrypt_failed();
  SecretValue secret{std::move(*parsed)};
  json::JsonObject* object = secret.value.if_object();
  json::JsonValue* profile = object != nullptr ? object->find("profile") : nullptr;
  if (profile == nullptr) return decrypt_failed();
  runtime::RenderSecretPayload result;
  result.member_id = input.member_id;
  result.transport = transport;
  // Only the profile leaves the parsed value; the rest is wiped with secret on return.
  result.profile = std::move(*profile);
  return result;
}

}  // namespace tessaryn::delivery::catalog
