#pragma once

// The local challenge of rollout admission: a short-lived statement made by
// the service itself, from the protected journal and the installed package,
// of who asks (device, installation, package) and what (the requested kind),
// with a fresh id and nonce. It is valid only while the service keeps it in
// `pending_challenges`; a restart invalidates every unconsumed challenge.

#include <string_view>

#include "admission/admission_values.h"
#include "admission/rollout_admission_validators.h"
#include "base/result.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::admission {

inline constexpr std::int64_t kChallengeLifetimeSeconds = 60;
inline constexpr std::size_t kMaxPendingChallenges = 64;

// The `localChallenge` (also kept, as a copy, in `pending_challenges`). For
// an enrollment the current installation gets its journal record on first
// use (one commit, which stays even when a later step fails).
Result<json::JsonValue> create_rollout_admission_challenge(RolloutAdmissionValidators& admission,
                                                           journal::ProtectedJournal& journal,
                                                           AdmissionKind requested_kind,
                                                           std::string_view device_id,
                                                           journal::RandomSource& random,
                                                           const journal::Clock& clock);

// Records the caller's account hash on the pending copy of the challenge.
Result<void> bind_admission_challenge_account(RolloutAdmissionValidators& admission,
                                              const json::JsonValue& challenge,
                                              std::string_view expected_account_id_hash);

}  // namespace tessaryn::admission
