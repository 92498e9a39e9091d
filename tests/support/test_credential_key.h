#pragma once

// A device credential key for tests that need no machine: one RSA-3072 key
// per build folder (made on first use, kept in the folder), behind the credential key store
// interface, decrypting RSA-OAEP SHA-256/MGF1-SHA-256 as the key storage
// provider does. A test can make it answer other bytes or fail, and count
// its decryptions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "journal/cng_keys.h"

namespace tessaryn::testing {

class TestCredentialKey final : public journal::CredentialKeyStore {
 public:
  // SubjectPublicKeyInfo DER of the key.
  static const std::vector<std::uint8_t>& public_key();
  // The key answers only to this name.
  static constexpr std::string_view kName = "Tessaryn.Phase9.Credential.TestKeyTestKeyTestKe";

  journal::JournalResult<std::vector<std::uint8_t>> open_or_create_credential_key(
      std::string_view name) override;
  journal::JournalResult<std::optional<std::vector<std::uint8_t>>> export_credential_public_key(
      std::string_view name) override;
  journal::JournalResult<crypto::SecretBytes> decrypt_with_credential_key(
      std::string_view name, std::span<const std::uint8_t> ciphertext) override;
  journal::JournalResult<void> delete_credential_key(std::string_view name) override;

  // Later decryptions answer these bytes (none: they fail as a missing key).
  void answer(std::optional<std::vector<std::uint8_t>> bytes) {
    forced_ = true;
    answer_ = std::move(bytes);
  }
  std::size_t decryptions() const { return decryptions_; }

 private:
  bool forced_ = false;
  std::optional<std::vector<std::uint8_t>> answer_;
  std::size_t decryptions_ = 0;
};

}  // namespace tessaryn::testing
