#pragma once

// Verification of the provider's signed answer to a local challenge: genuine
// (current keyset, valid signature), fresh, bound to the live challenge and
// not older than what the device accepted; then one journal commit of the
// keyset floor, the rollout floor and the completion anchor of its account,
// device, installation and stage. The same response presented again is
// recognised by its digest and answered from the journal without a commit.

#include <string>
#include <string_view>

#include "admission/admission_values.h"
#include "admission/profile_trust.h"
#include "admission/rollout_admission_validators.h"
#include "base/result.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::admission {

// The caller's account against the response's and the pending challenge's.
Result<void> check_admission_account_binding(const RolloutAdmissionValidators& admission,
                                             const json::JsonValue& response,
                                             std::string_view expected_account_id_hash);

// The `verificationResult`; may commit once and change both pending maps.
Result<json::JsonValue> verify_rollout_admission(RolloutAdmissionValidators& admission,
                                                 journal::ProtectedJournal& journal,
                                                 const ProfileTrustVerifier& profile_trust,
                                                 const json::JsonValue& response,
                                                 journal::RandomSource& random,
                                                 const journal::Clock& clock);

// The first completion anchor, in key order, of the response digest; null when none.
const json::JsonValue* find_completion_anchor_by_response_digest(const json::JsonValue& document,
                                                                 std::string_view digest);

// "account=" A "|device=" D "|installation=" I "|stage=" K.
std::string rollout_floor_key(std::string_view account_id_hash, std::string_view device_id,
                              std::string_view installation_id, std::string_view requested_kind);

}  // namespace tessaryn::admission
