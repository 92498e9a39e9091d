/*
 * Plays the account service's side of registering a device key, for use in tests. A pending entry
 * is approved into a registration with fresh ids, the registration yields a challenge carrying a
 * secret encrypted to the device's public key, and the challenge yields the receipt that marks the
 * key active. Each step copies its identifiers from the one before, so the same registration and
 * challenge must be passed along for the ids to match. A missing text field or a failed encryption
 * step throws.
 */
#include "account_server.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/base64.h"
#include "crypto/random.h"

namespace tessaryn::testing {
namespace {

using json::JsonObject;
using json::JsonValue;

// These deleters let unique_ptr release the OpenSSL objects on each path, including the throws.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Returns a copy, so the result doesn't depend on the JSON object's lifetime. A missing field and
// one that isn't a string throw the same error, which names the field.
std::string text_of(const JsonValue& object, std::string_view name) {
  const JsonValue* value = object.find(name);
  if (value == nullptr || !value->is_string()) {
    throw std::runtime_error("account server: no text " + std::string(name));
  }
  return std::string(value->as_string());
}

void put(JsonObject& object, std::string_view name, std::string_view text) {
  object.insert_or_assign(name, JsonValue(text));
}

}  // namespace

// Expects the key as a DER SubjectPublicKeyInfo. OAEP uses SHA-256 for both the label hash and
// MGF1, and the decrypting side must set both the same way. The padding is random, so equal
// plaintexts give different ciphertexts. A 3072-bit key holds at most 384 - 2 * 32 - 2 = 318 bytes
// of plaintext.
std::vector<std::uint8_t> encrypt_to_public_key(std::span<const std::uint8_t> spki,
                                                std::span<const std::uint8_t> plaintext) {
  // d2i_PUBKEY advances the pointer it's given, so it gets a copy of its own.
  const unsigned char* cursor = spki.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
  if (!key) throw std::runtime_error("account server: no public key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    throw std::runtime_error("account server: OAEP setup");
  }
  // The call without an output buffer only reports the largest size needed. The second call sets
  // size to the bytes really written, and the vector is trimmed to that.
  std::size_t size = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plaintext.data(), plaintext.size()) != 1) {
    throw std::runtime_error("account server: OAEP size");
  }
  std::vector<std::uint8_t> out(size);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plaintext.data(), plaintext.size()) != 1) {
    throw std::runtime_error("account server: OAEP encrypt");
  }
  out.resize(size);
  return out;
}

// Shifts the time before formatting it as UTC, so 300 turns 12:00:00 into 12:05:00.
std::string timestamp_at(DateTime at, std::int64_t seconds) {
  return format_rfc3339_utc(add_seconds_to_datetime(at, seconds).value()).value();
}

// 128 random bits make a collision practically impossible, so no list of issued ids is kept. The
// URL form of base64 avoids "+" and "/".
std::string AccountServer::new_id(std::string_view prefix) {
  std::array<std::uint8_t, 16> bytes{};
  if (!crypto::fill_system_random(bytes)) throw std::runtime_error("account server: random");
  return std::string(prefix) + crypto::encode_base64url(bytes);
}

// Keeps what the device stated and adds four new ids, so approving the same entry twice gives two
// different registrations. The public key is decoded to bytes for the encryption later, while its
// hash is copied as text and not computed from the key.
Registration AccountServer::approve(const JsonValue& pending_entry) {
  Registration registration;
  registration.device_id = text_of(pending_entry, "device_id");
  registration.installation_id = text_of(pending_entry, "installation_id");
  registration.pending_key_handle = text_of(pending_entry, "pending_key_handle");
  registration.public_key_sha256 = text_of(pending_entry, "public_key_sha256");
  registration.public_key = crypto::decode_base64url(text_of(pending_entry, "public_key")).value();
  registration.owner_approval_id = new_id("apr_");
  registration.account_device_binding_id = new_id("adb_");
  registration.installation_lineage_id = new_id("ilg_");
  registration.key_id = new_id("key_");
  return registration;
}

// Repeats the ids of the payload under a schema of its own. All eight names must already be in the
// payload, or text_of throws.
JsonValue AccountServer::proof_context(const JsonValue& payload) {
  JsonObject context;
  put(context, "schema", "tessaryn.credential-key-proof-context");
  context.insert_or_assign("schema_version", JsonValue::from_u64(1));
  put(context, "method", "decrypt-and-mac-v1");
  put(context, "purpose", "register");
  for (const std::string_view name :
       {"challenge_id", "owner_approval_id", "device_id", "account_device_binding_id",
        "installation_lineage_id", "installation_id", "pending_key_handle", "key_id"}) {
    put(context, name, text_of(payload, name));
  }
  return JsonValue(std::move(context));
}

// Each call draws a new challenge id, even for the same registration. The challenge expires 300
// seconds after issued_at.
JsonValue AccountServer::challenge_payload(const Registration& registration, DateTime issued_at,
                                           const ChallengeSecret& secret) {
  JsonObject payload;
  put(payload, "schema", "tessaryn.credential-key-proof-challenge");
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  put(payload, "method", "decrypt-and-mac-v1");
  put(payload, "purpose", "register");
  put(payload, "challenge_id", new_id("chl_"));
  put(payload, "owner_approval_id", registration.owner_approval_id);
  put(payload, "device_id", registration.device_id);
  put(payload, "installation_id", registration.installation_id);
  put(payload, "pending_key_handle", registration.pending_key_handle);
  put(payload, "account_device_binding_id", registration.account_device_binding_id);
  put(payload, "installation_lineage_id", registration.installation_lineage_id);
  put(payload, "key_id", registration.key_id);
  put(payload, "algorithm", "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm");
  put(payload, "public_key_sha256", registration.public_key_sha256);
  put(payload, "issued_at", timestamp_at(issued_at));
  put(payload, "expires_at", timestamp_at(issued_at, 300));
  put(payload, "encrypted_secret",
      crypto::encode_base64url(encrypt_to_public_key(registration.public_key, secret)));
  // The context is built from the finished payload, so this must come after all the ids are set.
  // The argument is evaluated before the insertion, so the context never contains itself.
  JsonValue value(std::move(payload));
  value.as_object().insert_or_assign("proof_context", proof_context(value));
  return value;
}

// Copies the ids, algorithm and key hash from the challenge, which ties the receipt to it. The
// encrypted secret and the proof context are left out. The receipt has its own transition id and
// its own 300 seconds, counted from the issued_at passed here and not from the challenge's.
JsonValue AccountServer::register_receipt_payload(const JsonValue& challenge, DateTime issued_at) {
  JsonObject payload;
  put(payload, "schema", "tessaryn.credential-key-lifecycle-receipt");
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  put(payload, "transition_id", new_id("trs_"));
  put(payload, "operation", "register");
  put(payload, "state", "active");
  for (const std::string_view name :
       {"device_id", "account_device_binding_id", "installation_lineage_id", "installation_id",
        "key_id", "algorithm", "public_key_sha256", "pending_key_handle", "challenge_id",
        "owner_approval_id"}) {
    put(payload, name, text_of(challenge, name));
  }
  put(payload, "issued_at", timestamp_at(issued_at));
  put(payload, "expires_at", timestamp_at(issued_at, 300));
  return JsonValue(std::move(payload));
}

}  // namespace tessaryn::testing
