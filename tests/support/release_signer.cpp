/*
 * Derives an Ed25519 key pair from a 32-byte seed and signs text with it, so one seed gives the
 * same keys and signatures in each run.
 */
#include "release_signer.h"

#include <sodium.h>

#include <stdexcept>

#include "crypto/base64.h"
#include "json/writer.h"

namespace tessaryn::testing {

namespace {

std::array<std::uint8_t, 32> test_release_seed() {
  const std::string_view hex = TESSARYN_TEST_RELEASE_SEED;
  std::array<std::uint8_t, 32> seed{};
  if (hex.size() < 64) throw std::logic_error("test release seed is malformed");
  // Two hex digits make one byte: byte 1 comes from characters 2 and 3, byte 31 from 62 and 63.
  for (std::size_t i = 0; i < seed.size(); ++i)
    seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return seed;
}

}  // namespace

ReleaseSigner::ReleaseSigner() : ReleaseSigner(test_release_seed()) {}

ReleaseSigner::ReleaseSigner(const std::array<std::uint8_t, 32>& seed) {
  // A repeated sodium_init returns 1, so later signers pass this check too.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

std::string ReleaseSigner::sign(std::string_view bytes) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), secret_key_.data());
  return crypto::encode_base64url(signature);
}

std::string ReleaseSigner::envelope(std::string_view payload_text) const {
  std::string out = "{\"schema_version\":2,\"payload\":";
  json::write_json_string(out, payload_text);
  out += ",\"signature\":";
  // The signature covers the raw payload text, so a reader must undo the JSON escaping before
  // checking it.
  json::write_json_string(out, sign(payload_text));
  out += "}";
  return out;
}

}  // namespace tessaryn::testing
