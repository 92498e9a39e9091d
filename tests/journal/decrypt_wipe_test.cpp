// The credential key's plaintext leaves no copy on the heap: the decryption's
// work buffer is wiped whatever the outcome, and the 32 bytes travel only in
// a secret buffer.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include <gtest/gtest.h>

#include "fake_key_storage.h"
#include "heap_marker_scan.h"
#include "journal/cng_keys.h"
#include "temporary_machine.h"

namespace tessaryn::journal {
namespace {

using testing::FakeKeyStorageProvider;

// Encrypts a 32-byte block, the heap marker followed by zeros, under the key in `spki` with
// RSA-OAEP, SHA-256 serving as both the label hash and the MGF1 hash. The ciphertext buffer of 384
// bytes is the size of a 3072-bit modulus (3072 / 8).
std::vector<std::uint8_t> encrypt_marker(const std::vector<std::uint8_t>& spki) {
  const unsigned char* cursor = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  std::array<unsigned char, 32> plaintext{};
  std::memcpy(plaintext.data(), testing::kHeapMarker, sizeof testing::kHeapMarker - 1);
  std::vector<std::uint8_t> ciphertext(384);
  std::size_t size = ciphertext.size();
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, ciphertext.data(), &size, plaintext.data(), plaintext.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ciphertext;
}

TEST(CredentialKeyDecryption, PlaintextLeavesNoHeapCopy) {
  testing::TemporaryMachine machine;
  auto real = platform::make_file_key_storage_provider();
  const std::string name = std::string(kCredentialKeyPrefix) + "WipeWipeWipeWipeWipe00";
  auto spki = make_cng_credential_key_store(*real)->open_or_create_credential_key(name).value();
  const auto ciphertext = encrypt_marker(spki);

  // Watching starts only once the ciphertext exists, so heap use during encryption cannot add
  // hits.
  testing::heap_marker_watching = true;
  {
    // The inner scope ends the plaintext buffer's life while watching is still on, so its release
    // is observed too.
    auto plaintext =
        make_cng_credential_key_store(*real)->decrypt_with_credential_key(name, ciphertext);
    ASSERT_TRUE(plaintext);
    EXPECT_EQ(std::memcmp(plaintext->data(), testing::kHeapMarker, sizeof testing::kHeapMarker - 1),
              0);
  }
  // One byte under and one byte over the 32-byte key size: both must be refused, and the buffer
  // they were decrypted into counts towards the same hit total as the successful run.
  for (std::size_t cut : {31u, 33u}) {
    FakeKeyStorageProvider wrong(*real);
    wrong.replace_plaintext_size(cut);
    EXPECT_FALSE(
        make_cng_credential_key_store(wrong)->decrypt_with_credential_key(name, ciphertext));
  }
  testing::heap_marker_watching = false;
  EXPECT_EQ(testing::heap_marker_hits.load(), 0u);
}

}  // namespace
}  // namespace tessaryn::journal
