/*
 * Opens AES-256-GCM sealed data through OpenSSL's EVP interface. The factory checks the key length
 * and is the way to obtain a cipher, which keeps its own key and sets up a fresh context for each
 * decryption. Decryption runs in the order GCM needs: key and nonce, associated data, ciphertext,
 * expected tag, then the final check that decides whether the plaintext may be returned.
 */
#include "crypto/aes_gcm.h"

#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace tessaryn::crypto {

namespace {

// Lets `unique_ptr` own the context, so each early return in `decrypt` frees it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept {
    EVP_CIPHER_CTX_free(ctx);
  }  // cleanses the key schedule
};

// Fetched once; OpenSSL picks the AES-NI/CLMUL code path when the CPU has it.
const EVP_CIPHER* aes256_gcm() {
  // The language runs this initialization once even when threads race to it. A failed fetch leaves
  // null for the rest of the process, which `decrypt` tests for on each call.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

Result<Aes256GcmCipher> new_aes256_gcm_cipher(std::span<const std::uint8_t> key) {
  // OpenSSL takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
  // settled here.
  if (key.size() != kAes256GcmKeySize) return fail("AES-256-GCM key must be 32 bytes");
  return Aes256GcmCipher(key);
}

Result<SecretBytes> Aes256GcmCipher::decrypt(std::span<const std::uint8_t> nonce,
                                             std::span<const std::uint8_t> associated_data,
                                             std::span<const std::uint8_t> sealed) const {
  if (nonce.size() != kAes256GcmNonceSize) return fail("AES-256-GCM nonce must be 12 bytes");
  if (sealed.size() < kAes256GcmTagSize)
    return fail("AES-256-GCM sealed data is shorter than its tag");
  // With 20 sealed bytes, the first 4 are ciphertext and the last 16 the tag. Exactly 16 bytes is
  // valid input: an empty ciphertext whose tag still covers the associated data.
  const auto ciphertext = sealed.first(sealed.size() - kAes256GcmTagSize);
  const auto tag = sealed.last(kAes256GcmTagSize);
  // OpenSSL counts lengths in int.
  if (ciphertext.size() > INT_MAX || associated_data.size() > INT_MAX)
    return fail("AES-256-GCM decryption failed");

  const auto failed = [] { return fail("AES-256-GCM decryption failed"); };
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* cipher = aes256_gcm();
  if (!ctx || cipher == nullptr) return failed();
  // No nonce length is passed because 12 bytes is OpenSSL's default for GCM, which the size check
  // above matches.
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, key_.data(), nonce.data(), nullptr) != 1)
    return failed();

  int length = 0;
  // A null output pointer marks the input as associated data, which must go in before any
  // ciphertext.
  if (!associated_data.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, associated_data.data(),
                        static_cast<int>(associated_data.size())) != 1)
    return failed();

  SecretBytes plaintext(ciphertext.size());
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    plaintext.wipe();
    return failed();
  }
  // The tag parameter is only read, despite the non-const pointer.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    plaintext.wipe();
    return failed();
  }
  // GCM has no padding, so the final call adds no plaintext; the block only gives it somewhere to
  // point. Its job here is to compare the tags.
  int final_length = 0;
  std::uint8_t final_block[16];
  if (EVP_DecryptFinal_ex(ctx.get(), final_block, &final_length) != 1) {
    // Unauthenticated plaintext must not outlive the failed check.
    plaintext.wipe();
    return failed();
  }
  return plaintext;
}

}  // namespace tessaryn::crypto
