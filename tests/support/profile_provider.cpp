/*
 * Mints Ed25519-signed JSON for tests from fixed seeds, so the same inputs give the same bytes on
 * every run. The constructor derives the root and signing key pairs, and after that the object is
 * only read. A test builds a payload at a chosen time, may edit it, then passes it to a signing
 * method, which wraps it in a transcript, signs the transcript's canonical JSON and puts the
 * signature beside it. Payloads are not checked before signing, so malformed or expired ones can
 * be signed too. Helper failures surface as exceptions, not as result values.
 */
#include "profile_provider.h"

#include <sodium.h>

#include <stdexcept>

#include "crypto/base64.h"
#include "json/canonical.h"

namespace tessaryn::testing {
namespace {

using json::JsonObject;
using json::JsonValue;

// Reads the first 64 characters as 32 pairs of hex digits, so "a0" becomes byte 160. Shorter text
// throws; anything after the 64th character is ignored.
std::array<std::uint8_t, 32> seed_from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> seed{};
  if (hex.size() < 64) throw std::logic_error("test profile root seed is malformed");
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return seed;
}

// `secret` is libsodium's 64-byte secret key, not the 32-byte seed. The 64-byte signature encodes
// to 86 characters without padding. Ed25519 is deterministic, so equal bytes under one key give
// equal signatures.
std::string sign_bytes(const std::array<std::uint8_t, 64>& secret, std::string_view bytes) {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), secret.data());
  return crypto::encode_base64url(signature);
}

// Signatures must cover exactly these bytes: a verifier rebuilds the canonical form, so signing
// any other serialization of the same value would not verify.
std::string canonical(const JsonValue& value) {
  auto text = json::canonical_json(value);
  if (!text) throw std::logic_error("test object has no canonical form: " + text.error());
  return *text;
}

JsonValue text(std::string_view value) { return JsonValue(value); }

}  // namespace

std::string timestamp(DateTime at) {
  // Going through whole Unix seconds drops any fraction, so the text never carries fractional
  // digits.
  auto whole = date_time_from_unix(at.unix_seconds());
  auto text = format_rfc3339_utc(*whole);
  if (!text) throw std::logic_error("time out of range");
  return *text;
}

DateTime shifted(DateTime at, std::int64_t seconds) {
  auto moved = add_seconds_to_datetime(at, seconds);
  if (!moved) throw std::logic_error("time out of range");
  return *moved;
}

TestProfileProvider::TestProfileProvider() {
  // sodium_init returns 1 when the library is already initialized, so only a negative result is a
  // failure and several providers can be made in one program.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  const auto root_seed = seed_from_hex(TESSARYN_TEST_PROFILE_ROOT_SEED);
  crypto_sign_seed_keypair(root_public_.data(), root_secret_.data(), root_seed.data());
  for (int key = 0; key < kTestSigningKeys; ++key) {
    std::array<std::uint8_t, 32> seed{};
    // Each key's seed is one byte repeated 32 times: 0xa0 for key 0 up to 0xa7 for key 7. Changing
    // this changes every signing key and signature.
    seed.fill(static_cast<std::uint8_t>(0xa0 + key));
    crypto_sign_seed_keypair(key_public_[key].data(), key_secret_[key].data(), seed.data());
  }
}

// Appends the index as decimal, so key 3 is "psk_TessarynTestSigningK03". Only a one-digit index
// keeps the 22 characters after the prefix, and the index is not checked here.
std::string TestProfileProvider::signing_key_id(int key) {
  return "psk_TessarynTestSigningK0" + std::to_string(key);
}

std::string TestProfileProvider::signing_public_key(int key) const {
  // at() throws std::out_of_range for an index outside 0 to 7.
  return crypto::encode_base64url(key_public_.at(key));
}

JsonValue TestProfileProvider::key_entry(int key, DateTime activate_at, DateTime retire_at,
                                         std::string_view state) const {
  JsonObject entry;
  entry.insert_or_assign("key_id", text(signing_key_id(key)));
  entry.insert_or_assign("algorithm", text("Ed25519"));
  entry.insert_or_assign("public_key", text(signing_public_key(key)));
  entry.insert_or_assign("activate_at", text(timestamp(activate_at)));
  entry.insert_or_assign("retire_at", text(timestamp(retire_at)));
  entry.insert_or_assign("state", text(state));
  // Only the exact text "revoked" adds these members; other states are written as given. The
  // revocation time equals the activation time, so such a key has no active period before it.
  if (state == "revoked") {
    entry.insert_or_assign("revoked_at", text(timestamp(activate_at)));
    entry.insert_or_assign("revocation_reason", text("key compromised"));
  }
  return JsonValue(std::move(entry));
}

JsonValue TestProfileProvider::keyset_payload(std::uint64_t version, DateTime now,
                                              int count) const {
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.profile-signing-keyset"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  payload.insert_or_assign("keyset_version", JsonValue::from_u64(version));
  payload.insert_or_assign("issued_at", text(timestamp(shifted(now, -3600))));
  payload.insert_or_assign("refresh_after", text(timestamp(shifted(now, 86400))));
  payload.insert_or_assign("expires_at", text(timestamp(shifted(now, 30 * 86400))));
  json::JsonArray keys;
  // A count above 8 throws when the public key is looked up; a count of 0 gives an empty array.
  for (int key = 0; key < count; ++key)
    keys.push_back(key_entry(key, shifted(now, -86400), shifted(now, 365 * 86400)));
  payload.insert_or_assign("keys", JsonValue(std::move(keys)));
  return JsonValue(std::move(payload));
}

// The root key id is only written into the transcript. The root secret signs whatever the id says,
// so another id gives a valid signature under a name that is not the root's.
JsonValue TestProfileProvider::sign_keyset(const JsonValue& payload,
                                           std::string_view root_key_id) const {
  JsonObject transcript;
  transcript.insert_or_assign("payload", json::clone_json_value(payload));
  transcript.insert_or_assign("signature_algorithm", text("Ed25519"));
  transcript.insert_or_assign("root_signing_key_id", text(root_key_id));
  JsonValue signed_transcript(std::move(transcript));
  JsonObject keyset;
  keyset.insert_or_assign("schema_version", JsonValue::from_u64(1));
  // Sign before the next statement moves the transcript away. The outer schema_version is not
  // covered by the signature.
  keyset.insert_or_assign("signature", text(sign_with_root(canonical(signed_transcript))));
  keyset.insert_or_assign("signed_transcript", std::move(signed_transcript));
  return JsonValue(std::move(keyset));
}

// The same index picks both the id in the transcript and the secret that signs it, so the two
// always agree.
JsonValue TestProfileProvider::sign_object(const JsonValue& payload, int key) const {
  JsonObject transcript;
  transcript.insert_or_assign("payload", json::clone_json_value(payload));
  transcript.insert_or_assign("signature_algorithm", text("Ed25519"));
  transcript.insert_or_assign("signing_key_id", text(signing_key_id(key)));
  JsonValue signed_transcript(std::move(transcript));
  JsonObject object;
  object.insert_or_assign("schema_version", JsonValue::from_u64(1));
  object.insert_or_assign("signature", text(sign_with_key(key, canonical(signed_transcript))));
  object.insert_or_assign("signed_transcript", std::move(signed_transcript));
  return JsonValue(std::move(object));
}

// The device, binding, lineage, installation and key ids and the key digest equal those in
// challenge_payload, so a receipt and a challenge describe the same key on the same device.
JsonValue TestProfileProvider::receipt_payload(DateTime issued_at) {
  const std::string k22 = "AAAAAAAAAAAAAAAAAAAAAA";
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.credential-key-lifecycle-receipt"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(2));
  payload.insert_or_assign("transition_id", text("trs_" + k22));
  payload.insert_or_assign("operation", text("register"));
  payload.insert_or_assign("state", text("active"));
  payload.insert_or_assign("device_id", text("device-1"));
  payload.insert_or_assign("account_device_binding_id", text("adb_" + k22));
  payload.insert_or_assign("installation_lineage_id", text("ilg_" + k22));
  payload.insert_or_assign("installation_id", text("ins_" + k22));
  payload.insert_or_assign("key_id", text("key_" + k22));
  payload.insert_or_assign("algorithm", text("rsa-oaep-3072-sha256-mgf1-sha256+a256gcm"));
  // 43 characters is the length of a 32-byte digest in unpadded base64url; the value is not
  // computed from a key.
  payload.insert_or_assign("public_key_sha256", text(std::string(43, 'P')));
  payload.insert_or_assign("issued_at", text(timestamp(issued_at)));
  return JsonValue(std::move(payload));
}

JsonValue TestProfileProvider::challenge_payload(DateTime issued_at) {
  const std::string k22 = "AAAAAAAAAAAAAAAAAAAAAA";
  JsonObject context;
  context.insert_or_assign("schema", text("tessaryn.credential-key-proof-context"));
  context.insert_or_assign("schema_version", JsonValue::from_u64(1));
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.credential-key-proof-challenge"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  // One loop fills both objects so the proof context repeats the payload's members exactly. An
  // edit made to only one of them afterwards makes them disagree.
  for (JsonObject* target : {&context, &payload}) {
    target->insert_or_assign("method", text("decrypt-and-mac-v1"));
    target->insert_or_assign("purpose", text("register"));
    target->insert_or_assign("challenge_id", text("chl_" + k22));
    target->insert_or_assign("owner_approval_id", text("apr_" + k22));
    target->insert_or_assign("device_id", text("device-1"));
    target->insert_or_assign("account_device_binding_id", text("adb_" + k22));
    target->insert_or_assign("installation_lineage_id", text("ilg_" + k22));
    target->insert_or_assign("installation_id", text("ins_" + k22));
    target->insert_or_assign("pending_key_handle", text("pkh_" + k22));
    target->insert_or_assign("key_id", text("key_" + k22));
  }
  payload.insert_or_assign("algorithm", text("rsa-oaep-3072-sha256-mgf1-sha256+a256gcm"));
  payload.insert_or_assign("public_key_sha256", text(std::string(43, 'P')));
  payload.insert_or_assign("issued_at", text(timestamp(issued_at)));
  payload.insert_or_assign("expires_at", text(timestamp(shifted(issued_at, 600))));
  // 512 characters is the base64url length of 384 bytes, the size of an RSA-3072 ciphertext.
  // Nothing is encrypted here.
  payload.insert_or_assign("encrypted_secret", text(std::string(512, 'S')));
  payload.insert_or_assign("proof_context", JsonValue(std::move(context)));
  return JsonValue(std::move(payload));
}

std::string TestProfileProvider::sign_with_root(std::string_view bytes) const {
  return sign_bytes(root_secret_, bytes);
}

std::string TestProfileProvider::sign_with_key(int key, std::string_view bytes) const {
  return sign_bytes(key_secret_.at(key), bytes);
}

}  // namespace tessaryn::testing
