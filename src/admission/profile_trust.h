#pragma once

// The profile trust verifier: the one place where the chain from the built-in
// profile root key to a profile signing keyset, and from a keyset key to an
// object it signed, is verified. Every failure is an error code; inputs are
// only read and every result is a new value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "json/value.h"
#include "schema/validator.h"

namespace tessaryn::admission {

inline constexpr std::string_view kProfileKeysetInvalid = "PROFILE_KEYSET_INVALID";
inline constexpr std::string_view kCredentialChallengeInvalid = "CREDENTIAL_CHALLENGE_INVALID";
inline constexpr std::string_view kCredentialReceiptInvalid = "CREDENTIAL_RECEIPT_INVALID";

// The root of profile trust: the id every keyset must name and the Ed25519
// public key that signs keysets.
struct ProfileRoot {
  std::string key_id;
  std::array<std::uint8_t, 32> public_key{};
};

// The root this build carries (build settings TESSARYN_PROFILE_ROOT_KEY_ID
// and TESSARYN_PROFILE_ROOT_PUBLIC_KEY); nothing at run time replaces it.
ProfileRoot built_in_profile_root();

class ProfileTrustVerifier {
 public:
  const ProfileRoot& root() const { return root_; }
  const schema::Validator& profile_keyset_validator() const { return profile_keyset_validator_; }
  const schema::Validator& signed_challenge_validator() const {
    return signed_challenge_validator_;
  }
  const schema::Validator& key_lifecycle_receipt_validator() const {
    return key_lifecycle_receipt_validator_;
  }

 private:
  friend Result<ProfileTrustVerifier> build_profile_trust_verifier(const ProfileRoot& root);
  ProfileTrustVerifier(ProfileRoot root, schema::Validator keyset, schema::Validator challenge,
                       schema::Validator receipt)
      : root_(std::move(root)),
        profile_keyset_validator_(std::move(keyset)),
        signed_challenge_validator_(std::move(challenge)),
        key_lifecycle_receipt_validator_(std::move(receipt)) {}

  ProfileRoot root_;
  schema::Validator profile_keyset_validator_;
  schema::Validator signed_challenge_validator_;
  schema::Validator key_lifecycle_receipt_validator_;
};

// The verifier on the built-in root, or "PROFILE_KEYSET_INVALID" (a contract
// that does not compile, a root key that is no valid Ed25519 point).
Result<ProfileTrustVerifier> build_profile_trust_verifier();
// The same on another root: the build's root is the only one the service uses.
Result<ProfileTrustVerifier> build_profile_trust_verifier(const ProfileRoot& root);

// A verified keyset: a copy of its payload, and the profile keyset floor it
// yields ({state "present", keyset_version, profile_keyset_digest,
// profile_keyset}), which only a caller's commit makes the journal's.
struct VerifiedKeyset {
  json::JsonValue payload;
  json::JsonValue floor;
};

// "PROFILE_KEYSET_INVALID", "..._NOT_YET_VALID", "..._EXPIRED", "..._REPLAY"
// or "..._CONFLICT". An expired keyset still verifies for a reference time
// inside its window while the floor holds exactly this keyset.
Result<VerifiedKeyset> verify_profile_keyset(const ProfileTrustVerifier& verifier,
                                             const json::JsonValue& keyset, DateTime now,
                                             const json::JsonValue& floor,
                                             std::optional<DateTime> reference_time);

// The object's signature by an "active" or "retiring" key of the keyset,
// valid at `at`; any failure is exactly `error_code`.
Result<void> verify_keyset_signed_object(const json::JsonValue& object,
                                         const json::JsonValue& keyset_payload, DateTime at,
                                         std::string_view error_code);

// The object judged at its own `issued_at`; a copy of its payload.
Result<json::JsonValue> verify_signed_payload(const json::JsonValue& object,
                                              const json::JsonValue& keyset_payload,
                                              std::string_view error_code);

// The verified payload of a signed challenge or key lifecycle receipt, and the
// floor its keyset yields.
struct VerifiedSignedObject {
  json::JsonValue payload;
  json::JsonValue floor;
};
Result<VerifiedSignedObject> verify_credential_challenge(const ProfileTrustVerifier& verifier,
                                                         const json::JsonValue& keyset,
                                                         const json::JsonValue& challenge,
                                                         DateTime now,
                                                         const json::JsonValue& floor);
Result<VerifiedSignedObject> verify_credential_receipt(const ProfileTrustVerifier& verifier,
                                                       const json::JsonValue& keyset,
                                                       const json::JsonValue& receipt,
                                                       DateTime now, const json::JsonValue& floor);

// The digest text of a receipt or signed challenge, or "CREDENTIAL_RECEIPT_INVALID".
Result<std::string> digest_credential_receipt(const json::JsonValue& value);

// The Ed25519 signature (86 base64url characters, exact) over the canonical
// JSON of the transcript; any failure is exactly `error_code`.
Result<void> verify_transcript_signature(std::span<const std::uint8_t> public_key,
                                         const json::JsonValue& transcript,
                                         std::string_view signature_text,
                                         std::string_view error_code);

}  // namespace tessaryn::admission
