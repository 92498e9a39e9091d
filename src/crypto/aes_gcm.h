#pragma once

// AES-256-GCM decryption (NIST SP 800-38D) with a 96-bit nonce and a 128-bit
// tag that follows the ciphertext.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "crypto/secret.h"

namespace tessaryn::crypto {

inline constexpr std::size_t kAes256GcmKeySize = 32;
inline constexpr std::size_t kAes256GcmNonceSize = 12;
inline constexpr std::size_t kAes256GcmTagSize = 16;

class Aes256GcmCipher {
 public:
  // The sealed buffer is the ciphertext followed by its tag. The plaintext
  // comes back only when the tag matches; on any failure no decrypted byte
  // survives. Failures: "AES-256-GCM nonce must be 12 bytes",
  // "AES-256-GCM sealed data is shorter than its tag",
  // "AES-256-GCM decryption failed" (tag mismatch included).
  Result<SecretBytes> decrypt(std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> associated_data,
                              std::span<const std::uint8_t> sealed) const;

 private:
  friend Result<Aes256GcmCipher> new_aes256_gcm_cipher(std::span<const std::uint8_t> key);
  explicit Aes256GcmCipher(std::span<const std::uint8_t> key) : key_(key) {}

  SecretBytes key_;
};

// Fails with "AES-256-GCM key must be 32 bytes" for any other key length.
Result<Aes256GcmCipher> new_aes256_gcm_cipher(std::span<const std::uint8_t> key);

}  // namespace tessaryn::crypto
