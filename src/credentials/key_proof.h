#pragma once

// The proof of possession of a pending register key ("decrypt-and-mac-v1"):
// the account server's signed challenge carries a 32-byte secret encrypted to
// the key; the proof is HMAC-SHA256 under that secret over the canonical
// proof context. The secret never leaves the operation: it lives in a wiping
// buffer from the decryption to the MAC, and neither it nor the MAC reaches
// an error, a log line or the journal.

#include <string_view>

#include "admission/profile_trust.h"
#include "base/result.h"
#include "credentials/key_lifecycle_time.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::credentials {

inline constexpr std::string_view kChallengeInvalid = admission::kCredentialChallengeInvalid;
inline constexpr std::string_view kChallengeExpired = "CREDENTIAL_CHALLENGE_EXPIRED";
inline constexpr std::string_view kProofMethod = "decrypt-and-mac-v1";

// The proof of the signed challenge: the pending keys reconciled, the
// challenge verified under the profile keyset, then the proof below.
Result<json::JsonValue> complete_credential_proof(journal::KeyLifecycleState& state,
                                                  const admission::ProfileTrustVerifier& verifier,
                                                  const journal::Clock& clock,
                                                  const json::JsonValue& profile_keyset,
                                                  const json::JsonValue& challenge);

// The proof for a challenge the profile trust verifier accepted at `now`:
// `payload` is its verified payload, `floor_before` the journal's profile
// keyset floor when it was verified and `floor_after` the floor its keyset
// yields. Answers "credential_key_proof", or the first failing check's code.
Result<json::JsonValue> prove_verified_challenge(
    journal::KeyLifecycleState& state, const journal::Clock& clock, const OperationTime& now,
    const json::JsonValue& challenge, const json::JsonValue& payload,
    const json::JsonValue& floor_before, json::JsonValue floor_after);

// The twelve members the proof context of the payload must have.
json::JsonValue build_expected_proof_context(const json::JsonValue& payload);

// The key record is the pending register key the payload names, with the
// payload's public key and algorithm (and, once proved, its binding);
// else "CREDENTIAL_CHALLENGE_INVALID".
Result<void> check_key_record_matches_challenge(const json::JsonValue& key_record,
                                                const json::JsonValue& payload);

}  // namespace tessaryn::credentials
