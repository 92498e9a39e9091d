#include "crypto/ed25519.h"

#include <sodium.h>

namespace tessaryn::crypto {

namespace {

// sodium_init is thread-safe and idempotent; without it libsodium may not
// have chosen its implementations yet.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

// Never OpenSSL here: OpenSSL 3.0 accepts signatures under small-order keys
// that RFC 8032's strict verification rejects.
bool verify_ed25519_signature(std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> message,
                              std::span<const std::uint8_t> signature) {
  static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kEd25519PublicKeySize);
  static_assert(crypto_sign_ed25519_BYTES == kEd25519SignatureSize);
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  if (!sodium_ready()) return false;
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             public_key.data()) == 0;
}

bool is_valid_ed25519_public_key(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kEd25519PublicKeySize || !sodium_ready()) return false;
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

}  // namespace tessaryn::crypto
