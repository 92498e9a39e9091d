/*
 * Computes SHA-256 and SHA-512 through OpenSSL, either in one call or chunk by chunk with a hasher
 * that owns its context. Both routes share the digest handles fetched here and treat a failing
 * digest call as fatal, so callers have no error to handle.
 */
#include "crypto/sha.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include <openssl/evp.h>

#include "crypto/base64.h"

namespace tessaryn::crypto {

namespace {

// A digest that cannot be computed means the crypto library itself is broken
// (or out of memory); no caller could continue safely on a made-up value.
[[noreturn]] void digest_failure(const char* what) {
  std::fprintf(stderr, "fatal: SHA digest failed: %s\n", what);
  std::abort();
}

// Fetched once: the implicit fetch behind EVP_sha256() costs a lookup per call.
const EVP_MD* digest_method(std::size_t size) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  // Every size but 32 selects SHA-512; the length checks after each digest would catch a size that
  // is neither 32 nor 64.
  const EVP_MD* md = size == 32 ? sha256 : sha512;
  if (md == nullptr) digest_failure("digest is not available");
  return md;
}

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> digest;
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, digest_method(N), nullptr) !=
          1 ||
      length != N)
    digest_failure("one-shot digest");
  return digest;
}

}  // namespace

Sha256Digest compute_sha256(std::span<const std::uint8_t> bytes) { return one_shot<32>(bytes); }
Sha512Digest compute_sha512(std::span<const std::uint8_t> bytes) { return one_shot<64>(bytes); }

std::string sha256_base64url(std::span<const std::uint8_t> bytes) {
  return encode_base64url(compute_sha256(bytes));
}

template <std::size_t N>
ShaHasher<N>::ShaHasher() : ctx_(EVP_MD_CTX_new()) {
  // Running out of memory here is thrown to the caller, unlike the digest failures, which abort.
  if (ctx_ == nullptr) throw std::bad_alloc();
  if (EVP_DigestInit_ex2(ctx_, digest_method(N), nullptr) != 1) digest_failure("init");
}

template <std::size_t N>
ShaHasher<N>::~ShaHasher() {
  // A moved-from hasher holds null, which OpenSSL's free ignores.
  EVP_MD_CTX_free(ctx_);
}

template <std::size_t N>
void ShaHasher<N>::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) digest_failure("update");
}

template <std::size_t N>
typename ShaHasher<N>::Digest ShaHasher<N>::finish() {
  Digest digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != N) digest_failure("final");
  // A null digest type keeps the one already set, so the context restarts on the same algorithm
  // and the next update begins a new message.
  if (EVP_DigestInit_ex2(ctx_, nullptr, nullptr) != 1) digest_failure("restart");
  return digest;
}

// The member bodies are visible only here, so these two instantiations supply the code that the
// header's extern declarations promise.
template class ShaHasher<32>;
template class ShaHasher<64>;

}  // namespace tessaryn::crypto
