#pragma once

// The protected state's two kinds of machine keys over the key storage
// provider: the journal signing key (ECDSA P-256) and the device credential
// keys (RSA 3072). Every key is checked property by property at every open;
// a key that differs is never used, repaired or deleted here. Every failure
// is unavailable.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "journal/outcome.h"
#include "platform/key_storage.h"

namespace tessaryn::journal {

inline constexpr std::string_view kJournalKeyName = "Tessaryn.Phase9.JournalSigning.v1";
inline constexpr std::string_view kCredentialKeyPrefix = "Tessaryn.Phase9.Credential.";

// The journal key name exactly, or the credential prefix and 22 characters
// of the base64url alphabet.
bool is_valid_key_name(std::string_view name);

using Sha256Bytes = std::array<std::uint8_t, 32>;
using P1363Signature = std::array<std::uint8_t, 64>;

class JournalSigningKey {
 public:
  virtual ~JournalSigningKey() = default;
  // SubjectPublicKeyInfo DER (91 bytes).
  virtual JournalResult<std::vector<std::uint8_t>> export_journal_public_key() = 0;
  virtual JournalResult<P1363Signature> sign_journal_digest(const Sha256Bytes& digest) = 0;
  // Valid or not; never a failure.
  virtual bool verify_journal_digest(const Sha256Bytes& digest,
                                     std::span<const std::uint8_t> signature) = 0;
};

// Why a key cannot be used, as far as the store can tell.
enum class KeyFault : std::uint8_t {
  kStoreFailed,  // the key store itself failed
  kMissing,
  kNotAFile,   // something other than a regular file in the key's place
  kDamaged,    // a file that cannot be read as a key
  kNotAsMade,  // a key, but not with the properties and protection it is made with
};
struct KeyRefusal {
  JournalCommitOutcome outcome = JournalCommitOutcome::kUnavailable;
  KeyFault fault = KeyFault::kStoreFailed;
};
// The words a log line says of a key after its name: "is missing from the
// key store", "is damaged: it cannot be read as a key" ...
std::string_view key_fault_words(KeyFault fault);

class JournalKeyProvider {
 public:
  virtual ~JournalKeyProvider() = default;
  // The checked key, none when it does not exist, or unavailable.
  virtual JournalResult<std::unique_ptr<JournalSigningKey>> open_journal_signing_key() = 0;
  // The same, with why a key that is there cannot be used (never kMissing).
  virtual Result<std::unique_ptr<JournalSigningKey>, KeyRefusal> inspect_journal_signing_key() = 0;
  virtual JournalResult<std::unique_ptr<JournalSigningKey>> create_journal_signing_key() = 0;
  // Only for the key of a first start cut short, which no slot ever kept;
  // committed also when there is no key.
  virtual JournalResult<void> delete_journal_signing_key() = 0;
};

class CredentialKeyStore {
 public:
  virtual ~CredentialKeyStore() = default;
  virtual JournalResult<std::vector<std::uint8_t>> open_or_create_credential_key(
      std::string_view name) = 0;
  // None when the key does not exist.
  virtual JournalResult<std::optional<std::vector<std::uint8_t>>> export_credential_public_key(
      std::string_view name) = 0;
  // The public key as exported, or why the key cannot be used (a missing key
  // refused as unavailable). A store that tells no more than its export
  // answers a failed export as a failed store.
  virtual Result<std::vector<std::uint8_t>, KeyRefusal> inspect_credential_key(
      std::string_view name);
  // Exactly 384 bytes in, exactly 32 secret bytes out.
  virtual JournalResult<crypto::SecretBytes> decrypt_with_credential_key(
      std::string_view name, std::span<const std::uint8_t> ciphertext) = 0;
  // Committed also when the key was already gone.
  virtual JournalResult<void> delete_credential_key(std::string_view name) = 0;
};

// The adapters over a provider that outlives them.
std::unique_ptr<JournalKeyProvider> make_cng_journal_key_provider(
    platform::KeyStorageProvider& provider);
std::unique_ptr<CredentialKeyStore> make_cng_credential_key_store(
    platform::KeyStorageProvider& provider);

// DER of X.690 with definite lengths.
std::vector<std::uint8_t> encode_der_element(std::uint8_t tag, std::span<const std::uint8_t> content);
std::vector<std::uint8_t> encode_der_integer(std::span<const std::uint8_t> unsigned_big_endian);

// SubjectPublicKeyInfo of a P-256 point from an "ECCPUBLICBLOB" of 72 bytes,
// or of an RSA 3072 key from its "RSAPUBLICBLOB"; unavailable for another form.
JournalResult<std::vector<std::uint8_t>> encode_ecc_public_key_spki(
    std::span<const std::uint8_t> blob);
JournalResult<std::vector<std::uint8_t>> encode_rsa_public_key_spki(
    std::span<const std::uint8_t> blob);

}  // namespace tessaryn::journal
