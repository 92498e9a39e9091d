#pragma once

// The two read-only account scope checks that every account-scoped request
// runs against the current journal document before anything else. The
// device's state belongs to the account of its enrollment floor; a device
// without keys, floors or a bound installation may serve any account.
//
// Errors are the codes "PROTECTED_JOURNAL_CONFLICT" (a journal that breaks
// its rules or lacks the maps read here), "CREDENTIAL_ACCOUNT_BINDING_MISMATCH"
// and "CREDENTIAL_ACCOUNT_SCOPE_UNAVAILABLE".

#include <string_view>

#include "base/result.h"
#include "json/value.h"

namespace tessaryn::credentials {

inline constexpr std::string_view kAccountBindingMismatch = "CREDENTIAL_ACCOUNT_BINDING_MISMATCH";
inline constexpr std::string_view kAccountScopeUnavailable = "CREDENTIAL_ACCOUNT_SCOPE_UNAVAILABLE";
inline constexpr std::string_view kProtectedJournalConflict = "PROTECTED_JOURNAL_CONFLICT";

// The prepare and enforce stages and account-scoped status.
Result<void> check_account_scope(const json::JsonValue& document,
                                 std::string_view expected_account_id_hash);

// Enrollment: also admits a device still enrolling for the same account on
// its current installation, with at most one key waiting for owner approval.
Result<void> check_enrollment_account_scope(const json::JsonValue& document,
                                            std::string_view expected_account_id_hash,
                                            std::string_view device_id);

// The first floor, in key order, whose `requested_kind` is the text
// "enrollment"; none when there is no such floor.
const json::JsonValue* find_enrollment_admission_floor(const json::JsonObject& floors);

}  // namespace tessaryn::credentials
