#pragma once

// The test provider's managed target delivery, minted at run time from the
// test's clock (freshness proofs live 60 s, so nothing can be a dated
// fixture): credential-target plans, secret payloads over the compiled-in
// naive graph, envelopes sealed to a device's exported SubjectPublicKeyInfo
// (RSA-OAEP-3072 SHA-256/MGF1-SHA-256 key transport, AES-256-GCM over the
// canonical protected header), bundles of the three delivery modes with their
// receipts, online freshness responses and rollback receipts, each signed as
// the provider signs them with the test profile signing keys.
//
// Every builder takes an options struct with working defaults; a test changes
// the one member its case is about, or edits the JSON through the struct's
// edit hooks before the signature goes on.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "json/value.h"
#include "profile_provider.h"

namespace tessaryn::testing {

// The installation a delivery is minted for.
struct TargetScopeIds {
  std::string account_device_binding_id;
  std::string installation_lineage_id;
  std::string device_id;
  std::string installation_id;
  std::string key_id;
  std::string account_subject = "subject-1";
};

// The request the desktop application sent for an online response.
struct FreshnessRequest {
  std::string request_id = "pfr_RequestRequestRequest0";
  std::string request_nonce = std::string(43, 'N');
  std::string request_authority_digest = std::string(43, 'D');
};

using JsonEdit = std::function<void(json::JsonValue&)>;

struct EnvelopeSpec {
  DateTime issued_at;
  std::size_t targets = 1;
  // One naive profile per target; a profile of more targets is "unsupported"
  // (its one node binds them all, and carries no spec).
  std::size_t targets_per_profile = 1;
  std::uint64_t generation_revision = 1;
  std::string generation_id = "gen_GenerationGeneration00";
  std::string envelope_id = "env_EnvelopeEnvelopeEnvel0";
  int signing_key = 0;
  std::string password = "managed-password";
  JsonEdit edit_protected{};       // the header, before it becomes the associated data
  JsonEdit edit_secret_payload{};  // before its canonical text is encrypted
  std::function<void(std::string&)> edit_plaintext{};  // the exact bytes encrypted
  JsonEdit edit_transcript{};                          // after sealing, before signing
};

enum class BundleMode { kLegacy, kPrepared, kEnforced };

struct BundleSpec {
  BundleMode mode = BundleMode::kPrepared;
  DateTime server_time;
  std::string bundle_id = "bnd_BundleBundleBundleBun0";
  std::uint64_t bundle_revision = 1;
  std::string transition_id = "trs_TransitionTransitionT0";
  int signing_key = 0;
  json::JsonValue profile_keyset{};  // the signed keyset the payload carries
  json::JsonValue envelope{};        // null for none (legacy)
  // The subscription object; null for {"state": "active", "managed_access": true}.
  json::JsonValue subscription{};
  // Prepare receipt: prepared at the server time; commit receipt: committed
  // at it, for the staged bundle below.
  std::string staged_bundle_id;
  std::string staged_bundle_payload_digest;
  JsonEdit edit_payload{};  // before the payload digest and the receipt
  JsonEdit edit_receipt_payload{};
  bool with_receipt = true;
};

struct ResponseSpec {
  DateTime issued_at;
  std::int64_t lifetime = 60;
  int signing_key = 0;
  FreshnessRequest request{};
  JsonEdit edit_proof_payload{};
};

class TestTargetProvider {
 public:
  TestProfileProvider& profiles() { return profiles_; }
  const TestProfileProvider& profiles() const { return profiles_; }

  // A keyset minted at `now` with keys 0 .. keys-1 (see keyset_payload).
  json::JsonValue keyset(DateTime now, std::uint64_t version = 1, int keys = 2) const;

  static std::string target_id(std::size_t index);
  static std::string profile_id(std::size_t index);
  // The plan of `targets` naive targets, `per_profile` to a profile.
  static json::JsonValue plan(const TargetScopeIds& scope, std::size_t targets,
                              std::size_t per_profile = 1);
  // The generations of the plan's targets, in target order.
  static json::JsonValue generations(std::size_t targets, std::uint64_t revision,
                                     std::string_view generation_id);
  // The secret payload that fits the plan: a material per target and a naive
  // connection per profile, supported when the profile has one target.
  static json::JsonValue secret_payload(const json::JsonValue& plan, std::string_view password);

  // The protected header a spec describes (before `edit_protected`).
  static json::JsonValue protected_header(const TargetScopeIds& scope, const EnvelopeSpec& spec);
  // The envelope sealed to the DER public key and signed.
  json::JsonValue envelope(const TargetScopeIds& scope,
                           std::span<const std::uint8_t> recipient_public_key,
                           const EnvelopeSpec& spec) const;
  // Seals given bytes under the header with a fresh content key: the
  // transcript members encrypted_key, nonce, ciphertext and tag.
  static json::JsonObject seal(std::span<const std::uint8_t> recipient_public_key,
                               const json::JsonValue& protected_header, std::string_view plaintext);
  // Signs {schema_version, signed_transcript, signature} with a signing key.
  json::JsonValue sign_transcript(json::JsonValue transcript, int key,
                                  std::uint64_t schema_version) const;

  json::JsonValue bundle_payload(const TargetScopeIds& scope, const BundleSpec& spec) const;
  json::JsonValue bundle(const TargetScopeIds& scope, const BundleSpec& spec) const;

  static json::JsonValue prepare_receipt_payload(const TargetScopeIds& scope,
                                                 std::string_view transition_id,
                                                 std::string_view bundle_id,
                                                 std::string_view bundle_payload_digest,
                                                 DateTime prepared_at);
  static json::JsonValue commit_receipt_payload(
      const TargetScopeIds& scope, std::string_view transition_id,
      std::string_view staged_bundle_id, std::string_view staged_payload_digest,
      std::string_view bundle_id, std::string_view bundle_payload_digest, DateTime committed_at);
  static json::JsonValue rollback_receipt_payload(const TargetScopeIds& scope,
                                                  std::string_view transition_id,
                                                  std::string_view abandoned_bundle_id,
                                                  std::string_view abandoned_payload_digest,
                                                  DateTime committed_at);
  json::JsonValue receipt(const json::JsonValue& payload, int key = 0) const;

  // The online response around a bundle, as its canonical text's value.
  json::JsonValue online_response(const TargetScopeIds& scope, const json::JsonValue& bundle,
                                  const ResponseSpec& spec) const;

 private:
  TestProfileProvider profiles_;
};

// The canonical JSON text of a value (throws when it has none).
std::string canonical_text(const json::JsonValue& value);
// The 43-character digest text of a value's canonical JSON.
std::string payload_digest_text(const json::JsonValue& value);
// signed_transcript.payload of a signed object.
const json::JsonValue& signed_payload(const json::JsonValue& object);
json::JsonValue& signed_payload(json::JsonValue& object);

}  // namespace tessaryn::testing
