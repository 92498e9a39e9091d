#pragma once

// SHA-256 and SHA-512 (FIPS 180-4), one-shot and streaming.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace tessaryn::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Sha256Digest compute_sha256(std::span<const std::uint8_t> bytes);
Sha512Digest compute_sha512(std::span<const std::uint8_t> bytes);
inline Sha256Digest compute_sha256(std::string_view text) { return compute_sha256(as_bytes(text)); }
inline Sha512Digest compute_sha512(std::string_view text) { return compute_sha512(as_bytes(text)); }

// The digest text: SHA-256 of the bytes as unpadded base64url, 43 characters.
std::string sha256_base64url(std::span<const std::uint8_t> bytes);
inline std::string sha256_base64url(std::string_view text) {
  return sha256_base64url(as_bytes(text));
}

// Streaming digest: feed any number of chunks, then finish once. After
// finish() the hasher starts over, ready for a new message.
template <std::size_t N>
class ShaHasher {
 public:
  using Digest = std::array<std::uint8_t, N>;

  ShaHasher();
  ~ShaHasher();
  ShaHasher(ShaHasher&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  ShaHasher& operator=(ShaHasher&&) = delete;
  ShaHasher(const ShaHasher&) = delete;
  ShaHasher& operator=(const ShaHasher&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text) { update(as_bytes(text)); }
  Digest finish();

 private:
  EVP_MD_CTX* ctx_;
};

extern template class ShaHasher<32>;
extern template class ShaHasher<64>;
using Sha256Hasher = ShaHasher<32>;
using Sha512Hasher = ShaHasher<64>;

}  // namespace tessaryn::crypto
