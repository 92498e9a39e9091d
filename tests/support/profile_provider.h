#pragma once

// The test provider: the profile root and eight profile signing keys of fixed
// seeds (tests/support/profile-root holds the root's), minting profile
// signing keysets and keyset-signed objects at run time by the test's clock,
// exactly as the provider's account server signs them: Ed25519 over the
// canonical JSON of the signed transcript.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "json/value.h"

namespace tessaryn::testing {

// The id the test build's root carries (cmake/test-trust-anchors.cmake).
inline constexpr std::string_view kTestProfileRootKeyId = "prk_TessarynTestProfileRt1";
inline constexpr int kTestSigningKeys = 8;

// RFC 3339 UTC to the second, as the contracts write times.
std::string timestamp(DateTime at);
// `at` moved by whole seconds.
DateTime shifted(DateTime at, std::int64_t seconds);

class TestProfileProvider {
 public:
  TestProfileProvider();

  const std::array<std::uint8_t, 32>& root_public_key() const { return root_public_; }
  // "psk_" and 22 characters, one per key index 0 to 7.
  static std::string signing_key_id(int key);
  std::string signing_public_key(int key) const;  // 43 base64url characters

  // One `keys` entry; the revocation members come with state "revoked".
  json::JsonValue key_entry(int key, DateTime activate_at, DateTime retire_at,
                            std::string_view state = "active") const;
  // A payload minted at `now`: issued an hour before, refresh after a day,
  // expiring in thirty days, with keys 0 .. count-1 active from a day before
  // `now` for a year.
  json::JsonValue keyset_payload(std::uint64_t version, DateTime now, int count = 1) const;
  // The keyset around a payload, signed by the root (and naming `root_key_id`).
  json::JsonValue sign_keyset(const json::JsonValue& payload,
                              std::string_view root_key_id = kTestProfileRootKeyId) const;
  // {schema_version 1, signed_transcript {payload, "Ed25519", signing_key_id}, signature}.
  json::JsonValue sign_object(const json::JsonValue& payload, int key) const;
  // A key lifecycle receipt payload (operation "register", state "active").
  static json::JsonValue receipt_payload(DateTime issued_at);
  // A key proof challenge payload (purpose "register"), valid for ten minutes.
  static json::JsonValue challenge_payload(DateTime issued_at);

  // The unpadded base64url Ed25519 signature over the bytes.
  std::string sign_with_root(std::string_view bytes) const;
  std::string sign_with_key(int key, std::string_view bytes) const;

 private:
  std::array<std::uint8_t, 32> root_public_{};
  std::array<std::uint8_t, 64> root_secret_{};
  std::array<std::array<std::uint8_t, 32>, kTestSigningKeys> key_public_{};
  std::array<std::array<std::uint8_t, 64>, kTestSigningKeys> key_secret_{};
};

}  // namespace tessaryn::testing
