#pragma once

// What every step of rollout admission shares: its error codes, member
// lookups through missing members, the digest of a value, revisions, kinds,
// the current time, random identifiers. The refusal by code and the member
// lookups, copies and puts are the credential operations' too.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "journal/clock_random.h"
#include "journal/journal_selections.h"
#include "journal/outcome.h"
#include "json/value.h"

namespace tessaryn::admission {

namespace codes {
inline constexpr std::string_view kResponseInvalid = "ROLLOUT_ADMISSION_RESPONSE_INVALID";
inline constexpr std::string_view kResponseExpired = "ROLLOUT_ADMISSION_RESPONSE_EXPIRED";
inline constexpr std::string_view kStale = "ROLLOUT_ADMISSION_STALE";
inline constexpr std::string_view kStateUnavailable = "PROTECTED_STATE_UNAVAILABLE";
inline constexpr std::string_view kJournalConflict = "PROTECTED_JOURNAL_CONFLICT";
inline constexpr std::string_view kInvalidPayload = "IPC_INVALID_PAYLOAD";
inline constexpr std::string_view kAccountBindingMismatch = "CREDENTIAL_ACCOUNT_BINDING_MISMATCH";
}  // namespace codes

// A failure carrying one of the codes above.
inline std::unexpected<std::string> refuse(std::string_view code) {
  return std::unexpected<std::string>(std::string(code));
}
// The code of a journal outcome that is not committed.
std::unexpected<std::string> refuse(journal::JournalCommitOutcome outcome);

using journal::AdmissionKind;

// The value at a path of member names; JSON null where a member is missing
// on the way (or a step is no object).
const json::JsonValue& member_at(const json::JsonValue& value,
                                 std::initializer_list<std::string_view> path);
// A copy of the value at a path of member names; JSON null where a member is
// missing on the way.
json::JsonValue copy_at(const json::JsonValue& value, std::initializer_list<std::string_view> path);
// Puts the text in as the object's member of that name.
void put_text(json::JsonObject& object, std::string_view name, std::string_view text);
// The value is a text with exactly these bytes.
bool is_text(const json::JsonValue& value, std::string_view expected);

// Canonical JSON, SHA-256, unpadded base64url (43 characters); a value
// without canonical form is ROLLOUT_ADMISSION_RESPONSE_INVALID.
Result<std::string> admission_value_digest(const json::JsonValue& value);

// The object's `authority_revision` when it is an unsigned integer; else
// ROLLOUT_ADMISSION_RESPONSE_INVALID.
Result<std::uint64_t> read_authority_revision(const json::JsonValue& object);

// "enrollment", "prepare", "enforce"; none for any other text.
std::optional<AdmissionKind> requested_kind_from_str(std::string_view text);

// The prefix and the unpadded base64url of `byte_count` random bytes; a
// failing source answers its outcome's code.
Result<std::string> random_prefixed_id(std::string_view prefix, std::size_t byte_count,
                                       journal::RandomSource& random);

// The clock's time: PROTECTED_STATE_UNAVAILABLE without one,
// ROLLOUT_ADMISSION_RESPONSE_INVALID for a text that does not parse. The
// text itself is kept for the records that store it.
struct AdmissionNow {
  std::string text;
  DateTime instant;
};
Result<AdmissionNow> read_admission_now(const journal::Clock& clock);

// The RFC 3339 text of a date-time; ROLLOUT_ADMISSION_RESPONSE_INVALID when
// it cannot be written.
Result<std::string> format_admission_timestamp(DateTime value);

// A text member parsed as RFC 3339; ROLLOUT_ADMISSION_RESPONSE_INVALID otherwise.
Result<DateTime> read_admission_time(const json::JsonValue& value);

}  // namespace tessaryn::admission
