#include "delivery/envelope_crypto.h"

#include <string>

#include "crypto/base64.h"
#include "delivery/delivery_codes.h"

namespace tessaryn::delivery {
namespace {

auto decrypt_failed() { return fail(std::string(codes::kDecryptFailed)); }

// The decoded size of an unpadded base64url text, or none for a length no
// encoding has (1 modulo 4).
bool decoded_size(std::size_t characters, std::size_t& bytes) {
  if (characters % 4 == 1) return false;
  bytes = characters / 4 * 3 + (characters % 4 == 0 ? 0 : characters % 4 - 1);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_exact_base64url(std::string_view text,
                                                         std::size_t length) {
  // The strict decoder refuses stray trailing bits and pads, so what it
  // accepts re-encodes to the same text.
  auto bytes = crypto::decode_base64url_exact(text, length);
  if (!bytes) return decrypt_failed();
  return std::move(*bytes);
}

Result<crypto::SecretBytes> unwrap_content_key(journal::CredentialKeyStore& keys,
                                               std::string_view key_name,
                                               std::span<const std::uint8_t> wrapped_key) {
  if (wrapped_key.size() != kWrappedKeySize) return decrypt_failed();
  auto key = keys.decrypt_with_credential_key(key_name, wrapped_key);
  if (!key) return decrypt_failed();
  if (key->size() != kContentKeySize) {
    key->wipe();
    return decrypt_failed();
  }
  return std::move(*key);
}

Result<crypto::SecretBytes> decode_sealed_content(std::string_view ciphertext,
                                                  std::string_view tag) {
  std::size_t size = 0;
  if (ciphertext.empty() || !decoded_size(ciphertext.size(), size) || size > kMaxSealedContent)
    return decrypt_failed();
  auto sealed = crypto::decode_base64_secret(ciphertext, crypto::Base64Alphabet::kUrlSafe,
                                             crypto::Base64Padding::kUnpadded);
  if (!sealed || sealed->empty() || sealed->size() > kMaxSealedContent) return decrypt_failed();
  const auto tag_bytes = TRY(decode_exact_base64url(tag, kTagSize));
  // Grown once: the decoder sized it for the ciphertext alone.
  sealed->reserve(sealed->size() + kTagSize);
  sealed->append(tag_bytes);
  return std::move(*sealed);
}

}  // namespace tessaryn::delivery
