/*
 * Computes a one-shot HMAC-SHA256 through OpenSSL's EVP_MAC interface: each call builds its own
 * context around a shared algorithm handle, and a failing step ends the process instead of
 * returning an error.
 */
#include "crypto/hmac.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tessaryn::crypto {

namespace {

[[noreturn]] void hmac_failure(const char* what) {
  std::fprintf(stderr, "fatal: HMAC-SHA256 failed: %s\n", what);
  std::abort();
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

HmacSha256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  // Initialised by the first call, which C++ makes safe across threads, and then kept for the life
  // of the process. A failed fetch is kept too.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) hmac_failure("HMAC is not available");

  // The context copies the key and cleanses its copy when freed.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) hmac_failure("out of memory");
  // A writable array because the parameter constructor takes a non-const char pointer; the 0
  // passed as its size makes OpenSSL measure the string itself.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A zero-length key is legal HMAC, but OpenSSL wants a non-null pointer.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key_data = key.empty() ? &kNoKey : key.data();
  if (EVP_MAC_init(ctx.get(), key_data, key.size(), params) != 1) hmac_failure("init");
  if (EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1) hmac_failure("update");

  HmacSha256 out;
  std::size_t length = 0;
  // The array starts uninitialised, so it may be returned only once all 32 bytes are known to be
  // written.
  if (EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size())
    hmac_failure("final");
  return out;
}

}  // namespace tessaryn::crypto
