// The stand-in credential key the envelopes are sealed to is kept per build
// folder: the one in use must be the key this build makes (RSA-3072), not one
// an earlier way of making it left there.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include <gtest/gtest.h>

#include "test_credential_key.h"

namespace tessaryn::testing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

TEST(TestCredentialKeyCache, TheKeyInUseIsTheOneThisBuildMakes) {
  const auto& der = TestCredentialKey::public_key();
  const unsigned char* at = der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size())));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 3072);
}

}  // namespace
}  // namespace tessaryn::testing
