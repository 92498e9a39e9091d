#pragma once

// The cryptographic steps of opening a credential-target envelope that every
// road shares: strict unpadded base64url, the RSA-OAEP unwrap of the content
// key through the journal's credential key store, and the sealed buffer the
// AES-256-GCM decryption reads. Every failure is the one code
// "CREDENTIAL_TARGET_DECRYPT_FAILED": a sender learns nothing about which
// step refused, so the device key is no decryption oracle.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/secret.h"
#include "journal/cng_keys.h"

namespace tessaryn::delivery {

inline constexpr std::size_t kWrappedKeySize = 384;  // RSA-3072
inline constexpr std::size_t kContentKeySize = 32;   // AES-256
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxSealedContent = 131072;

// Exactly `length` bytes from unpadded URL-safe base64 in its one canonical
// form: no "=", no foreign character, no set bit past the last byte (so the
// bytes encode back to the same text).
Result<std::vector<std::uint8_t>> decode_exact_base64url(std::string_view text, std::size_t length);

// The 32-byte content key the credential key `key_name` unwraps from 384
// wrapped bytes. A missing key, any failure of the store and an answer of
// another length are the same failure; a wrong-sized answer is wiped.
Result<crypto::SecretBytes> unwrap_content_key(journal::CredentialKeyStore& keys,
                                               std::string_view key_name,
                                               std::span<const std::uint8_t> wrapped_key);

// The ciphertext (1 to 131072 bytes once decoded) followed by its 16-byte
// tag, in a wiping buffer sized once for both.
Result<crypto::SecretBytes> decode_sealed_content(std::string_view ciphertext,
                                                  std::string_view tag);

}  // namespace tessaryn::delivery
