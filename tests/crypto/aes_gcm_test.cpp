/*
 * Checks AES-256-GCM decryption against a published vector, against data OpenSSL sealed directly,
 * and against inputs changed in one place. Sealed data is the ciphertext followed by a 16-byte
 * tag. A test first gets a cipher for a key, then calls decrypt with the nonce, additional data
 * and sealed bytes; either step can fail with a fixed error text that the tests compare exactly.
 * The wipe checks create their observer before the cipher and read its counts after the buffers
 * are gone.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "crypto/random.h"
#include "hex.h"
#include "wipe_observer.h"

namespace tessaryn::crypto {
namespace {

using test::from_hex;
using test::to_hex;
using Bytes = std::vector<std::uint8_t>;

// Seals with OpenSSL directly, as the sending side does: ciphertext || tag.
Bytes openssl_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  Bytes out(plaintext.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  // A null output pointer feeds the additional data, which GCM needs before the plaintext.
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(),
                              static_cast<int>(plaintext.size())),
            1);
  // Final adds no bytes in GCM, but it completes the tag, so the tag can be read only after it.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()),
            1);
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  EXPECT_TRUE(fill_system_random(out));
  return out;
}

// GCM specification (McGrew and Viega), test case 16: AES-256, 96-bit IV, AAD.
const Bytes kKey = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const Bytes kNonce = from_hex("cafebabefacedbaddecaf888");
const Bytes kAad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
const Bytes kPlain = from_hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
    "25"
    "b16aedf5aa0de657ba637b39");
const Bytes kSealed = from_hex(
    "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10568288"
    "38"
    "c5f61e6393ba7a0abcc9f662"
    "76fc6ece0f4e1768cddf8853bb2d551b");

TEST(Aes256Gcm, DecryptsTheKnownVector) {
  auto cipher = new_aes256_gcm_cipher(kKey);
  ASSERT_TRUE(cipher);
  auto plain = cipher->decrypt(kNonce, kAad, kSealed);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(to_hex(plain->span()), to_hex(kPlain));
}

TEST(Aes256Gcm, OpensWhatOpenSslSealed) {
  // The sizes sit on and around the 16-byte block. size % 50 varies the additional data too: 17
  // gives 17 bytes, 1000 gives none and 65536 gives 36.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 65536u}) {
    SCOPED_TRACE(size);
    const Bytes key = random_bytes(32), nonce = random_bytes(12), aad = random_bytes(size % 50);
    const Bytes plaintext = random_bytes(size);
    auto plain =
        new_aes256_gcm_cipher(key)->decrypt(nonce, aad, openssl_seal(key, nonce, aad, plaintext));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), plain->data(),
                           plain->data() + plain->size()));
    EXPECT_EQ(plain->size(), plaintext.size());
  }
}

TEST(Aes256Gcm, AnyChangeFailsTheTagAndLeavesNoPlaintext) {
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x80;
    return b;
  };
  Bytes other_key = flip(kKey, 31);
  struct Case {
    const char* name;
    Bytes key, nonce, aad, sealed;
    std::string_view error;
  };
  // Cutting one byte leaves 75 of 76, enough to hold a tag, so it is the tag check that fails. 15
  // bytes cannot hold a tag and a 16-byte nonce has the wrong length, so those two have their own
  // errors.
  const Case cases[] = {
      {"ciphertext bit", kKey, kNonce, kAad, flip(kSealed, 3), "AES-256-GCM decryption failed"},
      {"tag bit", kKey, kNonce, kAad, flip(kSealed, kSealed.size() - 1),
       "AES-256-GCM decryption failed"},
      {"aad bit", kKey, kNonce, flip(kAad, 0), kSealed, "AES-256-GCM decryption failed"},
      {"no aad", kKey, kNonce, {}, kSealed, "AES-256-GCM decryption failed"},
      {"nonce bit", kKey, flip(kNonce, 11), kAad, kSealed, "AES-256-GCM decryption failed"},
      {"key bit", other_key, kNonce, kAad, kSealed, "AES-256-GCM decryption failed"},
      {"truncated", kKey, kNonce, kAad, Bytes(kSealed.begin(), kSealed.end() - 1),
       "AES-256-GCM decryption failed"},
      {"shorter than a tag", kKey, kNonce, kAad, Bytes(15, 0),
       "AES-256-GCM sealed data is shorter than its tag"},
      {"nonce of 16 bytes", kKey, Bytes(16, 0), kAad, kSealed,
       "AES-256-GCM nonce must be 12 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a new observer. The cipher is a temporary that ends with the decrypt
    // statement, so its key copy is freed before the count is read, as is any buffer given up on
    // failure.
    testing::WipeObserver observer;
    auto plain = new_aes256_gcm_cipher(c.key)->decrypt(c.nonce, c.aad, c.sealed);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), c.error);
    EXPECT_EQ(observer.dirty_blocks(), 0u);
  }
}

TEST(Aes256Gcm, KeyMustBe32Bytes) {
  // 16 and 24 bytes are key sizes of AES-128 and AES-192, which this cipher does not accept; 31
  // and 33 miss by one.
  for (std::size_t size : {0u, 16u, 24u, 31u, 33u}) {
    auto cipher = new_aes256_gcm_cipher(Bytes(size, 1));
    ASSERT_FALSE(cipher);
    EXPECT_EQ(cipher.error(), "AES-256-GCM key must be 32 bytes");
  }
}

TEST(Aes256Gcm, KeyAndPlaintextAreWipedWhenReleased) {
  testing::WipeObserver observer;
  {
    auto cipher = new_aes256_gcm_cipher(kKey);
    auto plain = cipher->decrypt(kNonce, kAad, kSealed);
    ASSERT_TRUE(plain);
  }
  // Without a lower bound, zero dirty blocks would also hold if the observer had seen nothing
  // freed.
  EXPECT_GE(observer.freed_blocks(), 2u);  // key copy and plaintext
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

}  // namespace
}  // namespace tessaryn::crypto
