/*
 * Mints the signed documents of managed delivery for tests: target plans, sealed envelopes,
 * bundles, receipts and online responses. An envelope starts from a plan, which goes into the
 * protected header and shapes the secret payload; the payload is encrypted with the header as
 * associated data, and the result is signed. A bundle carries such an envelope and may carry a
 * receipt naming the digest of its payload, and a response adds a freshness proof over the whole
 * bundle. Digests and signatures are taken over canonical JSON, and the edit hooks run at fixed
 * points before signing, so an altered document still has a matching signature.
 */
#include "target_provider.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "account_server.h"
#include "crypto/base64.h"
#include "crypto/sha.h"
#include "json/canonical.h"

namespace tessaryn::testing {
namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

JsonValue text(std::string_view value) { return JsonValue(value); }

// The offset is in seconds from the instant, so the lifetimes below read as plain numbers: at(t,
// 900) is fifteen minutes after t.
JsonValue at(DateTime instant, std::int64_t seconds = 0) {
  return text(timestamp(shifted(instant, seconds)));
}

std::string padded_id(std::string_view prefix, char lead, std::size_t index) {
  char digits[32];
  // Pads to 21 digits, which with the lead letter makes 22 characters after the prefix: index 3
  // with "ctg_" and 'T' gives "ctg_T000000000000000000003". A 64-bit index has at most 20 digits,
  // so the width is constant and the ids sort in index order.
  std::snprintf(digits, sizeof digits, "%021zu", index);
  return std::string(prefix) + lead + digits;
}

JsonValue naive_spec() {
  JsonObject spec;
  spec.insert_or_assign("host", text("managed.example.test"));
  spec.insert_or_assign("port", JsonValue::from_u64(443));
  spec.insert_or_assign("tls_server_name", text("managed.example.test"));
  return JsonValue(std::move(spec));
}

// The graph of a profile's targets (its plan entry's `targets`): the naive
// node with its spec for one target, without one (unsupported) for more.
JsonValue naive_graph(const JsonArray& targets) {
  JsonArray refs;
  // The references are cloned because the plan keeps its own; the graph's list has the same order
  // as the profile's targets.
  for (const JsonValue& target : targets) refs.push_back(json::clone_json_value(target));
  // This must stay the same test as the one for support_state in secret_payload, or a connection
  // would say "supported" while its node has no spec.
  const bool supported = targets.size() == 1;
  JsonObject node;
  node.insert_or_assign("node_id", text("naive"));
  node.insert_or_assign("transport_id", text("naive"));
  node.insert_or_assign("contract_version", JsonValue::from_u64(1));
  node.insert_or_assign("input", text("direct"));
  node.insert_or_assign("output", text("local_socks5"));
  node.insert_or_assign("spec_contract_id", text("naive-spec-v1"));
  node.insert_or_assign("spec_contract_version", JsonValue::from_u64(1));
  if (supported) node.insert_or_assign("spec", naive_spec());
  node.insert_or_assign("credential_refs", JsonValue(std::move(refs)));
  JsonArray nodes;
  nodes.push_back(JsonValue(std::move(node)));
  JsonObject graph;
  graph.insert_or_assign("graph_id", text("tgr_ysNYzIiS9Tj0IkbCWCTNRA"));
  graph.insert_or_assign("graph_version", JsonValue::from_u64(1));
  graph.insert_or_assign("execution_variant_id", text("naive.default.v2"));
  graph.insert_or_assign("nodes", JsonValue(std::move(nodes)));
  graph.insert_or_assign("edges", JsonValue(JsonArray{}));
  graph.insert_or_assign("final_output", text("local_socks5"));
  return JsonValue(std::move(graph));
}

// Lets unique_ptr release the context on each way out, the throws included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM: the ciphertext, then the 16-byte tag.
std::pair<std::vector<std::uint8_t>, std::array<std::uint8_t, 16>> aes_gcm_encrypt(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::string_view associated, std::string_view plaintext) {
  // OpenSSL wants these steps in order: choose the cipher, set the nonce length, then give key and
  // nonce, since the length must be known before the nonce is read. The associated data follows,
  // with a null output because it is authenticated and not encrypted, and the plaintext comes
  // last. The key must hold 32 bytes, as the cipher reads that many whatever the span's size.
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  std::array<std::uint8_t, 16> tag{};
  const auto* aad = reinterpret_cast<const unsigned char*>(associated.data());
  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad, static_cast<int>(associated.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &length, in, static_cast<int>(plaintext.size())) !=
          1)
    throw std::runtime_error("test provider: AES-GCM encrypt");
  // The plaintext's update has overwritten the count left by the associated data, so this is the
  // ciphertext length alone.
  int total = length;
  // The tag exists only once the final call has closed the computation, hence the order of these
  // two calls.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1)
    throw std::runtime_error("test provider: AES-GCM final");
  // Drops the 16 spare bytes. GCM adds no padding, so 100 bytes of plaintext start with a buffer
  // of 116, give 100 from the update and 0 from the final call, and end as 100.
  out.resize(static_cast<std::size_t>(total + length));
  return {std::move(out), tag};
}

// Each call draws new bytes, and a failed draw throws, so the zeros the array starts with are not
// used as a key or nonce.
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1)
    throw std::runtime_error("test provider: no random bytes");
  return bytes;
}

JsonValue default_subscription() {
  JsonObject subscription;
  subscription.insert_or_assign("state", text("active"));
  subscription.insert_or_assign("managed_access", JsonValue(true));
  return JsonValue(std::move(subscription));
}

// The times hang on the one issue time: verified for 900 s (15 minutes), cacheable for 86400 s (24
// hours). The seven flags are all written out as false, not left out, so a test that wants one
// granted changes it in the bundle's edit_payload hook.
JsonValue client_capabilities(DateTime issued_at) {
  JsonObject capabilities;
  capabilities.insert_or_assign("version", JsonValue::from_u64(1));
  capabilities.insert_or_assign("role", text("standard"));
  capabilities.insert_or_assign("issued_at", at(issued_at));
  capabilities.insert_or_assign("verified_until", at(issued_at, 900));
  capabilities.insert_or_assign("cache_until", at(issued_at, 86400));
  for (std::string_view flag :
       {"quorvel", "create_local_profiles", "edit_local_profiles", "edit_managed_routing",
        "view_managed_secrets", "edit_managed_connection", "manage_external_subscriptions"})
    capabilities.insert_or_assign(flag, JsonValue(false));
  return JsonValue(std::move(capabilities));
}

// Writes the ids that tie a document to one installation. The scope's account_subject and key_id
// are not among them; a document that needs those puts them in itself, as the protected header
// does.
void put_scope(JsonObject& object, const TargetScopeIds& scope, bool with_lineage = true) {
  object.insert_or_assign("account_device_binding_id", text(scope.account_device_binding_id));
  if (with_lineage)
    object.insert_or_assign("installation_lineage_id", text(scope.installation_lineage_id));
  object.insert_or_assign("device_id", text(scope.device_id));
  object.insert_or_assign("installation_id", text(scope.installation_id));
}

}  // namespace

// The single source of bytes for signing, hashing and associated data in this provider. Equal
// values must give equal bytes here, or a checker that rebuilds the text from the parsed document
// would get another digest. A value with no canonical form throws, with the reason in the message.
std::string canonical_text(const JsonValue& value) {
  auto canonical = json::canonical_json(value);
  if (!canonical) throw std::logic_error("test value has no canonical form: " + canonical.error());
  return std::move(*canonical);
}

// What is covered depends on the value passed: receipts name the digest of a bundle's payload
// alone, while a freshness proof names that of the whole signed bundle.
std::string payload_digest_text(const JsonValue& value) {
  return crypto::sha256_base64url(canonical_text(value));
}

// Reaches into an object made by sign_transcript whose transcript has a "payload", such as a
// bundle or a receipt. An envelope has none, as its transcript holds the sealed parts directly, so
// it must not be passed here. The reference lives as long as the object.
const JsonValue& signed_payload(const JsonValue& object) {
  return *object.find("signed_transcript")->find("payload");
}
// A change made through this reference comes after signing: the signature stays as it was and no
// longer fits the transcript. Use the edit hooks for an altered document that must still verify.
JsonValue& signed_payload(JsonValue& object) {
  return *object.as_object().find("signed_transcript")->as_object().find("payload");
}

JsonValue TestTargetProvider::keyset(DateTime now, std::uint64_t version, int keys) const {
  return profiles_.sign_keyset(profiles_.keyset_payload(version, now, keys));
}

std::string TestTargetProvider::target_id(std::size_t index) {
  return padded_id("ctg_", 'T', index);
}

std::string TestTargetProvider::profile_id(std::size_t index) {
  return padded_id("profile-", 'P', index);
}

// Builds the target list first, then cuts the same indexes into profiles of per_profile targets,
// the last one taking what is left. With 5 targets and 2 per profile, profile 0 gets targets 0 and
// 1, profile 1 gets 2 and 3, and profile 2 gets 4. Zero targets give two empty lists.
JsonValue TestTargetProvider::plan(const TargetScopeIds& scope, std::size_t targets,
                                   std::size_t per_profile) {
  JsonArray target_list;
  JsonArray profiles;
  for (std::size_t i = 0; i < targets; ++i) {
    JsonObject lifecycle;
    lifecycle.insert_or_assign("implementation_id", text("naive_basic"));
    JsonArray stages;
    for (std::string_view stage : {"materialize", "configure", "reload", "readiness", "promote",
                                   "revoke_previous", "repair_or_rollback"})
      stages.push_back(text(stage));
    lifecycle.insert_or_assign("stages", JsonValue(std::move(stages)));
    JsonObject target;
    target.insert_or_assign("target_id", text(target_id(i)));
    target.insert_or_assign("target_kind", text("naive_basic_auth"));
    target.insert_or_assign("target_instance", text("eu-1/naive/" + std::to_string(i)));
    target.insert_or_assign("credential_contract_id", text("naive-basic-auth-v2"));
    target.insert_or_assign("legacy_principal", text(scope.account_subject));
    target.insert_or_assign("lifecycle", JsonValue(std::move(lifecycle)));
    target_list.push_back(JsonValue(std::move(target)));
  }
  // per_profile must be at least 1, since it is the loop's step.
  for (std::size_t first = 0, p = 0; first < targets; first += per_profile, ++p) {
    JsonArray refs;
    for (std::size_t i = first; i < std::min(targets, first + per_profile); ++i) {
      JsonObject ref;
      ref.insert_or_assign(
          "credential_role",
          text(i == first ? "frontend_auth" : "role_" + std::to_string(i - first)));
      ref.insert_or_assign("target_id", text(target_id(i)));
      refs.push_back(JsonValue(std::move(ref)));
    }
    JsonObject profile;
    profile.insert_or_assign("profile_id", text(profile_id(p)));
    profile.insert_or_assign("profile_label", text("Managed " + std::to_string(p)));
    profile.insert_or_assign("transport_metadata", text("naive"));
    profile.insert_or_assign("targets", JsonValue(std::move(refs)));
    profiles.push_back(JsonValue(std::move(profile)));
  }
  JsonObject plan;
  plan.insert_or_assign("schema", text("tessaryn.credential-target-plan"));
  plan.insert_or_assign("schema_version", JsonValue::from_u64(2));
  plan.insert_or_assign("account_subject", text(scope.account_subject));
  plan.insert_or_assign("targets", JsonValue(std::move(target_list)));
  plan.insert_or_assign("profiles", JsonValue(std::move(profiles)));
  return JsonValue(std::move(plan));
}

// Lists the targets by the same indexes as plan(), so for equal counts the two agree in ids and
// order. Kind and contract id are repeated here as literals and must change together with those in
// the plan. One generation id and revision serve all targets.
JsonValue TestTargetProvider::generations(std::size_t targets, std::uint64_t revision,
                                          std::string_view generation_id) {
  JsonArray list;
  for (std::size_t i = 0; i < targets; ++i) {
    JsonObject generation;
    generation.insert_or_assign("target_id", text(target_id(i)));
    generation.insert_or_assign("target_kind", text("naive_basic_auth"));
    generation.insert_or_assign("credential_contract_id", text("naive-basic-auth-v2"));
    generation.insert_or_assign("generation_id", text(generation_id));
    generation.insert_or_assign("generation_revision", JsonValue::from_u64(revision));
    list.push_back(JsonValue(std::move(generation)));
  }
  return JsonValue(std::move(list));
}

// Works from the plan itself and not from a count, so materials and connections follow its targets
// and profiles in order: one material per target, one connection per profile. The plan must have
// the shape plan() gives it, because the members are read without checks. All materials share one
// user name and password.
JsonValue TestTargetProvider::secret_payload(const JsonValue& plan, std::string_view password) {
  JsonArray materials;
  JsonArray connections;
  const JsonArray& profiles = plan.find("profiles")->as_array();
  for (const JsonValue& target : plan.find("targets")->as_array()) {
    JsonObject material;
    material.insert_or_assign("schema_version", JsonValue::from_u64(2));
    material.insert_or_assign("target_id", json::clone_json_value(*target.find("target_id")));
    material.insert_or_assign("target_kind", json::clone_json_value(*target.find("target_kind")));
    material.insert_or_assign("username", text("managed-user"));
    material.insert_or_assign("password", text(password));
    materials.push_back(JsonValue(std::move(material)));
  }
  for (const JsonValue& profile : profiles) {
    JsonObject connection;
    connection.insert_or_assign("profile_id", json::clone_json_value(*profile.find("profile_id")));
    const JsonArray& targets = profile.find("targets")->as_array();
    // A profile with exactly one target is supported. In the plan of 5 targets at 2 per profile,
    // just the last profile is, and the other two connections are marked unsupported.
    connection.insert_or_assign("support_state",
                                text(targets.size() == 1 ? "supported" : "unsupported"));
    connection.insert_or_assign("graph", naive_graph(targets));
    connections.push_back(JsonValue(std::move(connection)));
  }
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.credential-target-envelope.secret-payload"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(2));
  // Ties the secrets to this plan: the protected header carries the same digest, so secrets minted
  // for another plan can be told apart after decryption.
  payload.insert_or_assign("credential_target_plan_digest", text(payload_digest_text(plan)));
  payload.insert_or_assign("materials", JsonValue(std::move(materials)));
  payload.insert_or_assign("profile_connections", JsonValue(std::move(connections)));
  return JsonValue(std::move(payload));
}

JsonValue TestTargetProvider::protected_header(const TargetScopeIds& scope,
                                               const EnvelopeSpec& spec) {
  JsonValue plan_value = plan(scope, spec.targets, spec.targets_per_profile);
  JsonObject constraints;
  constraints.insert_or_assign("connect_only", JsonValue(true));
  JsonArray platforms;
  platforms.push_back(text("windows"));
  constraints.insert_or_assign("allowed_platforms", JsonValue(std::move(platforms)));
  JsonObject header;
  header.insert_or_assign("schema", text("tessaryn.credential-target-envelope.protected"));
  header.insert_or_assign("schema_version", JsonValue::from_u64(2));
  header.insert_or_assign("algorithm", text("rsa-oaep-3072-sha256-mgf1-sha256+a256gcm"));
  header.insert_or_assign("envelope_id", text(spec.envelope_id));
  header.insert_or_assign("recipient_key_id", text(scope.key_id));
  header.insert_or_assign("account_subject", text(scope.account_subject));
  header.insert_or_assign("device_id", text(scope.device_id));
  header.insert_or_assign("installation_id", text(scope.installation_id));
  // The digest has to be taken before the next statement moves the plan into the header.
  header.insert_or_assign("credential_target_plan_digest", text(payload_digest_text(plan_value)));
  header.insert_or_assign("credential_target_plan", std::move(plan_value));
  header.insert_or_assign("target_generations",
                          generations(spec.targets, spec.generation_revision, spec.generation_id));
  header.insert_or_assign("issued_at", at(spec.issued_at));
  // The four times keep one order, counted from the issue time: refresh after 12 hours, expiry
  // after 24, offline grace until 72. Issued on day 1 at 00:00, that is day 1 at 12:00, day 2 at
  // 00:00 and day 4 at 00:00.
  header.insert_or_assign("refresh_after", at(spec.issued_at, 43200));
  header.insert_or_assign("expires_at", at(spec.issued_at, 86400));
  header.insert_or_assign("offline_grace_until", at(spec.issued_at, 259200));
  header.insert_or_assign("use_constraints", JsonValue(std::move(constraints)));
  return JsonValue(std::move(header));
}

// Encrypts the plaintext under a fresh AES key and wraps that key for the recipient, so two
// envelopes of the same content have different bytes. The returned object lacks the protected
// header, which the caller must add as it was passed here.
JsonObject TestTargetProvider::seal(std::span<const std::uint8_t> recipient_public_key,
                                    const JsonValue& protected_header, std::string_view plaintext) {
  const auto key = random_bytes<32>();
  const auto nonce = random_bytes<12>();
  // The canonical header is the associated data. It stays readable, but a header changed after
  // this point makes decryption fail on the tag.
  const auto [ciphertext, tag] =
      aes_gcm_encrypt(key, nonce, canonical_text(protected_header), plaintext);
  JsonObject sealed;
  sealed.insert_or_assign(
      "encrypted_key",
      text(crypto::encode_base64url(encrypt_to_public_key(recipient_public_key, key))));
  sealed.insert_or_assign("nonce", text(crypto::encode_base64url(nonce)));
  sealed.insert_or_assign("ciphertext", text(crypto::encode_base64url(ciphertext)));
  sealed.insert_or_assign("tag", text(crypto::encode_base64url(tag)));
  return sealed;
}

// Wraps a transcript in the outer form that envelopes, bundles, receipts and proofs share. The
// transcript must be a JSON object. The outer schema_version lies beside the transcript, so the
// signature does not cover it.
JsonValue TestTargetProvider::sign_transcript(JsonValue transcript, int key,
                                              std::uint64_t schema_version) const {
  // Algorithm and key id go in before the text is made canonical, so the signature covers them.
  // The id and the signing key come from the same number and therefore agree, whichever key the
  // test picks.
  transcript.as_object().insert_or_assign("signature_algorithm", text("Ed25519"));
  transcript.as_object().insert_or_assign("signing_key_id",
                                          text(TestProfileProvider::signing_key_id(key)));
  // Must come before the transcript is moved into the object below.
  const std::string signature = profiles_.sign_with_key(key, canonical_text(transcript));
  JsonObject object;
  object.insert_or_assign("schema_version", JsonValue::from_u64(schema_version));
  object.insert_or_assign("signed_transcript", std::move(transcript));
  object.insert_or_assign("signature", text(signature));
  return JsonValue(std::move(object));
}

// Mints header and secrets, seals them and signs the result, with a hook between the steps. Where
// a hook sits decides what a test breaks: the earlier ones yield an envelope that decrypts and
// verifies but says something wrong, the last one damages the sealed parts under a matching
// signature.
JsonValue TestTargetProvider::envelope(const TargetScopeIds& scope,
                                       std::span<const std::uint8_t> recipient_public_key,
                                       const EnvelopeSpec& spec) const {
  JsonValue header = protected_header(scope, spec);
  // The payload fits the plan as minted; an edited header is the test's own.
  JsonValue secret = secret_payload(*header.find("credential_target_plan"), spec.password);
  // Before sealing, so the edited header is also the associated data and decryption still works.
  if (spec.edit_protected) spec.edit_protected(header);
  if (spec.edit_secret_payload) spec.edit_secret_payload(secret);
  std::string plaintext = canonical_text(secret);
  // Edits the text and not the value, so a test can seal bytes that are not canonical, or not JSON
  // at all.
  if (spec.edit_plaintext) spec.edit_plaintext(plaintext);
  JsonObject transcript = seal(recipient_public_key, header, plaintext);
  transcript.insert_or_assign("protected", std::move(header));
  JsonValue transcript_value(std::move(transcript));
  // After sealing and before signing: a changed tag or ciphertext fails at decryption, not at the
  // signature check.
  if (spec.edit_transcript) spec.edit_transcript(transcript_value);
  return sign_transcript(std::move(transcript_value), spec.signing_key, 2);
}

// The mode decides which members exist. A legacy bundle has no transition id, envelope or envelope
// account subject; prepared and enforced bundles have all three.
JsonValue TestTargetProvider::bundle_payload(const TargetScopeIds& scope,
                                             const BundleSpec& spec) const {
  const bool legacy = spec.mode == BundleMode::kLegacy;
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.profiles-v2-bundle"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  payload.insert_or_assign("bundle_id", text(spec.bundle_id));
  payload.insert_or_assign("bundle_revision", JsonValue::from_u64(spec.bundle_revision));
  put_scope(payload, scope);
  payload.insert_or_assign("delivery_mode",
                           text(legacy                               ? "legacy_plaintext"
                                : spec.mode == BundleMode::kPrepared ? "envelope_prepared"
                                                                     : "envelope_enforced"));
  // The minimum rises only at the last step: legacy and prepared bundles both say
  // "legacy_plaintext", so a prepared delivery can still be rolled back, and an enforced one says
  // "envelope_enforced".
  payload.insert_or_assign(
      "minimum_delivery_mode",
      text(spec.mode == BundleMode::kEnforced ? "envelope_enforced" : "legacy_plaintext"));
  payload.insert_or_assign("server_time", at(spec.server_time));
  if (!legacy) payload.insert_or_assign("transition_id", text(spec.transition_id));
  payload.insert_or_assign("client_capabilities", client_capabilities(spec.server_time));
  // A null keyset means the default one, made for the bundle's own server time; a test's own value
  // is cloned, so the spec can be used again. The subscription below follows the same rule.
  payload.insert_or_assign("profile_keyset", spec.profile_keyset.is_null()
                                                 ? keyset(spec.server_time)
                                                 : json::clone_json_value(spec.profile_keyset));
  payload.insert_or_assign("credential_target_only", JsonValue(true));
  if (!legacy) {
    payload.insert_or_assign("credential_target_account_subject", text(scope.account_subject));
    payload.insert_or_assign("credential_target_envelope", json::clone_json_value(spec.envelope));
  }
  payload.insert_or_assign("subscription", spec.subscription.is_null()
                                               ? default_subscription()
                                               : json::clone_json_value(spec.subscription));
  JsonValue value(std::move(payload));
  // Runs last, over the complete payload, and before bundle() takes the digest, so an edited
  // bundle and its receipt still agree.
  if (spec.edit_payload) spec.edit_payload(value);
  return value;
}

// Puts the receipt, itself a signed object, next to the payload in one transcript and signs both
// together. Legacy bundles get no receipt, whatever with_receipt says.
JsonValue TestTargetProvider::bundle(const TargetScopeIds& scope, const BundleSpec& spec) const {
  JsonValue payload = bundle_payload(scope, spec);
  JsonObject transcript;
  if (spec.mode != BundleMode::kLegacy && spec.with_receipt) {
    // Taken from the payload alone: the receipt sits in the same transcript, so it could not name
    // a digest that included itself. It must also precede the move of the payload below.
    const std::string digest = payload_digest_text(payload);
    // A prepared bundle's receipt names this bundle. An enforced one's names two, the staged and
    // the committed; without staged values in the spec, both are this bundle. The id and digest
    // fall back separately, so a test that sets one should normally set the other.
    JsonValue receipt_payload =
        spec.mode == BundleMode::kPrepared
            ? prepare_receipt_payload(scope, spec.transition_id, spec.bundle_id, digest,
                                      spec.server_time)
            : commit_receipt_payload(
                  scope, spec.transition_id,
                  spec.staged_bundle_id.empty() ? spec.bundle_id : spec.staged_bundle_id,
                  spec.staged_bundle_payload_digest.empty() ? digest
                                                            : spec.staged_bundle_payload_digest,
                  spec.bundle_id, digest, spec.server_time);
    // Before the receipt is signed, so the edit appears under a matching signature.
    if (spec.edit_receipt_payload) spec.edit_receipt_payload(receipt_payload);
    transcript.insert_or_assign("delivery_receipt", receipt(receipt_payload, spec.signing_key));
  }
  transcript.insert_or_assign("payload", std::move(payload));
  return sign_transcript(JsonValue(std::move(transcript)), spec.signing_key, 2);
}

JsonValue TestTargetProvider::prepare_receipt_payload(const TargetScopeIds& scope,
                                                      std::string_view transition_id,
                                                      std::string_view bundle_id,
                                                      std::string_view bundle_payload_digest,
                                                      DateTime prepared_at) {
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.managed-delivery-prepare-receipt"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  // The idempotency key is fixed, so two prepare receipts share it even when their transitions
  // differ. The commit and rollback receipts do the same with their own keys.
  payload.insert_or_assign("idempotency_key", text("prepare-1"));
  payload.insert_or_assign("transition_id", text(transition_id));
  payload.insert_or_assign("device_id", text(scope.device_id));
  payload.insert_or_assign("previous_mode", text("legacy_plaintext"));
  payload.insert_or_assign("prepared_mode", text("envelope_prepared"));
  payload.insert_or_assign("prepared_bundle_id", text(bundle_id));
  payload.insert_or_assign("prepared_bundle_digest", text(bundle_payload_digest));
  payload.insert_or_assign("prepared_at", at(prepared_at));
  // Prepared at 12:00:00, it expires at 12:15:00. The commit and rollback payloads have no expiry.
  payload.insert_or_assign("expires_at", at(prepared_at, 900));
  return JsonValue(std::move(payload));
}

// Records the step from "envelope_prepared" to "envelope_enforced". The prepared_* members take
// the staged bundle and the committed_* members the delivered one; the id and digest arguments are
// all string views, so a swapped pair would compile unnoticed.
JsonValue TestTargetProvider::commit_receipt_payload(
    const TargetScopeIds& scope, std::string_view transition_id, std::string_view staged_bundle_id,
    std::string_view staged_payload_digest, std::string_view bundle_id,
    std::string_view bundle_payload_digest, DateTime committed_at) {
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.managed-delivery-commit-receipt"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  payload.insert_or_assign("idempotency_key", text("commit-1"));
  payload.insert_or_assign("transition_id", text(transition_id));
  payload.insert_or_assign("device_id", text(scope.device_id));
  payload.insert_or_assign("previous_mode", text("envelope_prepared"));
  payload.insert_or_assign("committed_mode", text("envelope_enforced"));
  payload.insert_or_assign("prepared_bundle_id", text(staged_bundle_id));
  payload.insert_or_assign("prepared_bundle_digest", text(staged_payload_digest));
  payload.insert_or_assign("committed_bundle_id", text(bundle_id));
  payload.insert_or_assign("committed_bundle_digest", text(bundle_payload_digest));
  payload.insert_or_assign("committed_at", at(committed_at));
  return JsonValue(std::move(payload));
}

JsonValue TestTargetProvider::rollback_receipt_payload(const TargetScopeIds& scope,
                                                       std::string_view transition_id,
                                                       std::string_view abandoned_bundle_id,
                                                       std::string_view abandoned_payload_digest,
                                                       DateTime committed_at) {
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.managed-delivery-rollback-receipt"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  payload.insert_or_assign("idempotency_key", text("rollback-1"));
  payload.insert_or_assign("transition_id", text(transition_id));
  // Unlike the prepare and commit payloads, which name just the device, this one carries the four
  // scope ids.
  put_scope(payload, scope);
  payload.insert_or_assign("previous_mode", text("envelope_prepared"));
  payload.insert_or_assign("committed_mode", text("legacy_plaintext"));
  payload.insert_or_assign("abandoned_bundle_id", text(abandoned_bundle_id));
  payload.insert_or_assign("abandoned_bundle_digest", text(abandoned_payload_digest));
  payload.insert_or_assign("committed_at", at(committed_at));
  return JsonValue(std::move(payload));
}

// Clones the payload, so the caller can still read it or sign it again with another key. Receipts
// have outer schema version 1, where bundles and envelopes have 2.
JsonValue TestTargetProvider::receipt(const JsonValue& payload, int key) const {
  JsonObject transcript;
  transcript.insert_or_assign("payload", json::clone_json_value(payload));
  return sign_transcript(JsonValue(std::move(transcript)), key, 1);
}

// Answers one request with a bundle that is already signed. The bundle is cloned unchanged, and a
// separate signed proof ties it to the request's id, nonce and authority digest, so one bundle can
// serve several requests.
JsonValue TestTargetProvider::online_response(const TargetScopeIds& scope, const JsonValue& bundle,
                                              const ResponseSpec& spec) const {
  const JsonValue& bundle_payload = signed_payload(bundle);
  JsonObject proof;
  proof.insert_or_assign("schema", text("tessaryn.profiles-v2-online-freshness"));
  proof.insert_or_assign("schema_version", JsonValue::from_u64(1));
  proof.insert_or_assign("request_id", text(spec.request.request_id));
  proof.insert_or_assign("request_nonce", text(spec.request.request_nonce));
  proof.insert_or_assign("request_authority_digest", text(spec.request.request_authority_digest));
  put_scope(proof, scope);
  // Id and revision are read from the bundle's signed payload, so the proof follows whatever an
  // edit hook put there; the bundle must still have both members.
  proof.insert_or_assign("bundle_id", json::clone_json_value(*bundle_payload.find("bundle_id")));
  proof.insert_or_assign("bundle_revision",
                         json::clone_json_value(*bundle_payload.find("bundle_revision")));
  // Covers the signed object with its signature and any receipt, not just the payload as in the
  // receipts, so a bundle signed again with another key needs a new proof.
  proof.insert_or_assign("bundle_digest", text(payload_digest_text(bundle)));
  proof.insert_or_assign("issued_at", at(spec.issued_at));
  // The lifetime is in seconds: 60 gives a proof that ends one minute after its issue time.
  proof.insert_or_assign("expires_at", at(spec.issued_at, spec.lifetime));
  JsonValue proof_payload(std::move(proof));
  if (spec.edit_proof_payload) spec.edit_proof_payload(proof_payload);
  JsonObject transcript;
  transcript.insert_or_assign("payload", std::move(proof_payload));
  // The response itself is not signed; just the bundle and the proof inside it are. The proof's
  // key is chosen by the response's spec, so it can differ from the bundle's.
  JsonObject response;
  response.insert_or_assign("schema_version", JsonValue::from_u64(1));
  response.insert_or_assign("message_type", text("profiles_v2_response"));
  response.insert_or_assign("bundle", json::clone_json_value(bundle));
  response.insert_or_assign("freshness_proof",
                            sign_transcript(JsonValue(std::move(transcript)), spec.signing_key, 1));
  return JsonValue(std::move(response));
}

}  // namespace tessaryn::testing
