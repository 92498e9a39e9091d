#pragma once

// Finalization of a proved register key: the account server's signed register
// receipt makes the key "active" and binds the current installation to the
// account device binding, keeping the receipt's digest in the installation
// record. The same receipt again is answered from that record.

#include <string_view>

#include "admission/profile_trust.h"
#include "base/result.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::credentials {

inline constexpr std::string_view kReceiptInvalid = admission::kCredentialReceiptInvalid;
inline constexpr std::string_view kReceiptExpired = "CREDENTIAL_RECEIPT_EXPIRED";

// The activation by the signed receipt: the pending keys reconciled, the
// receipt verified under the profile keyset, then the activation below.
Result<json::JsonValue> finalize_credential_key(journal::KeyLifecycleState& state,
                                                const admission::ProfileTrustVerifier& verifier,
                                                const journal::Clock& clock,
                                                const json::JsonValue& profile_keyset,
                                                const json::JsonValue& receipt);

// The activation for a receipt the profile trust verifier accepted:
// `payload` is its verified payload and `floor_after` the profile keyset
// floor its keyset yields. Answers "credential_key_operation", or the first
// failing check's code.
Result<json::JsonValue> finalize_verified_receipt(journal::KeyLifecycleState& state,
                                                  const journal::Clock& clock,
                                                  const json::JsonValue& receipt,
                                                  const json::JsonValue& payload,
                                                  json::JsonValue floor_after);

// The first key record, in key order, whose `key_id` is the text.
const json::JsonValue* lookup_key_record_by_key_id(const json::JsonValue& document,
                                                   std::string_view key_id);

// The checks of a receipt against a key waiting in "pending_proof", and
// against a key it already activated; each failure is its code.
Result<void> check_pending_key_matches_receipt(const json::JsonValue& key_record,
                                               const json::JsonValue& payload);
Result<void> check_receipt_proof_window(const json::JsonValue& key_record,
                                        const json::JsonValue& payload);
Result<void> check_active_key_matches_receipt(const json::JsonValue& document,
                                              const json::JsonValue& key_record,
                                              const json::JsonValue& payload,
                                              std::string_view receipt_digest);

json::JsonValue build_key_finalize_answer(const json::JsonValue& payload);

}  // namespace tessaryn::credentials
