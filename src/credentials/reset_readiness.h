#pragma once

// Whether the device's protected state allows an installation reset: one
// key, active or recovery_required, on a bound installation that never left
// plaintext delivery and holds no delivery state, under a profile keyset
// floor. The report reads only; the reset applies the same rules again
// before it changes anything.

#include <string_view>

#include "base/result.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::credentials {

inline constexpr std::string_view kResetNotReady = "CREDENTIAL_INSTALLATION_RESET_NOT_READY";

// Both point into the journal record the check was given.
struct ResetCandidate {
  const json::JsonValue* key_record = nullptr;
  const json::JsonValue* installation = nullptr;
};

// The rules on a journal record; each failure is its code.
Result<ResetCandidate> check_installation_reset_readiness(const json::JsonValue& journal_record);

// The first installation record, in key order, whose `installation_id`
// equals the record's `current_installation_id`; none otherwise.
const json::JsonValue* find_current_installation_record(
    const json::JsonObject& installation_records, const json::JsonValue& journal_record);

// The "credential_installation_reset_readiness" answer for the journal as
// it stands, or the first failing rule's code.
Result<json::JsonValue> report_installation_reset_readiness(
    const journal::KeyLifecycleState& state);

}  // namespace tessaryn::credentials
