#include "crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <array>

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

bool decodes_as_ed25519_point(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kEd25519PublicKeySize || !sodium_ready()) return false;
  std::array<std::uint8_t, 32> y;
  std::copy(bytes.begin(), bytes.end(), y.begin());
  const bool sign = (y[31] & 0x80) != 0;
  y[31] &= 0x7f;
  // libsodium reduces y modulo p = 2^255 - 19 without a word: y >= p has
  // 0xff in every byte but the two ends.
  const bool middle_all_ff =
      std::all_of(y.begin() + 1, y.end() - 1, [](auto b) { return b == 0xff; });
  if (middle_all_ff && y[31] == 0x7f && y[0] >= 0xed) return false;
  // x = 0 exactly when y is 1 or p - 1; it has no negative.
  constexpr std::array<std::uint8_t, 32> kOne{1};
  const bool p_minus_one = middle_all_ff && y[31] == 0x7f && y[0] == 0xec;
  if (sign && (y == kOne || p_minus_one)) return false;
  // Adding the point to itself decodes it and checks that it lies on the
  // curve, whatever its order.
  std::array<unsigned char, 32> sum{};
  return crypto_core_ed25519_add(sum.data(), bytes.data(), bytes.data()) == 0;
}

}  // namespace tessaryn::crypto
