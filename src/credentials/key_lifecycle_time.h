#pragma once

// The current time of a key lifecycle operation, read once: the clock's text
// (what the journal records) and its instant (what windows are judged by);
// and the five-minute window signed challenges and receipts carry.

#include <optional>
#include <string>

#include "base/datetime.h"
#include "base/result.h"
#include "journal/clock_random.h"
#include "journal/protected_journal.h"
#include "json/value.h"

namespace tessaryn::credentials {

inline constexpr std::int64_t kSignedWindowSeconds = 300;

struct OperationTime {
  std::string text;
  DateTime instant;
};

// "PROTECTED_STATE_UNAVAILABLE" when the clock fails or its text does not parse.
Result<OperationTime> read_operation_time(const journal::Clock& clock);

// What every signed key lifecycle operation does before its own checks: the
// pending key operations reconciled (a failure is its outcome's code), the
// time read, and the journal's profile keyset floor copied (null when absent).
struct SignedOperationStart {
  OperationTime now;
  json::JsonValue floor_before;
};
Result<SignedOperationStart> start_signed_key_operation(journal::KeyLifecycleState& state,
                                                        const journal::Clock& clock);

// The instant of a member that is an RFC 3339 text; none otherwise.
std::optional<DateTime> date_time_member(const json::JsonValue& object, std::string_view name);

// `issued_at` and `expires_at` parse and lie exactly 300 s apart, no fraction.
bool has_five_minute_window(const json::JsonValue& payload);

// |later - earlier| is at most 300 s, exactly 300 s included.
bool within_five_minutes(const DateTime& a, const DateTime& b);

}  // namespace tessaryn::credentials
