/*
 * Gives key operations their time and starting state, and judges the time windows of signed
 * objects. A signed operation starts with reconciliation, then the clock, then the keyset floor,
 * and stops at the first failure.
 */
#include "credentials/key_lifecycle_time.h"

#include "credentials/reconciliation.h"
#include "journal/outcome.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {

Result<OperationTime> read_operation_time(const journal::Clock& clock) {
  const auto unavailable = journal::outcome_code_text(journal::JournalCommitOutcome::kUnavailable);
  auto text = clock.now_timestamp();
  if (!text) return fail(std::string(unavailable));
  auto instant = parse_rfc3339(*text);
  if (!instant) return fail(std::string(unavailable));
  return OperationTime{std::move(*text), *instant};
}

Result<SignedOperationStart> start_signed_key_operation(journal::KeyLifecycleState& state,
                                                        const journal::Clock& clock) {
  const journal::JournalCommitOutcome reconciled = reconcile_pending_key_operations(state, clock);
  if (reconciled != journal::JournalCommitOutcome::kCommitted) {
    return fail(std::string(journal::outcome_code_text(reconciled)));
  }
  // The clock is read after the reconciliation, so time spent there does not make the operation's
  // instant stale.
  OperationTime now = TRY(read_operation_time(clock));
  const json::JsonValue* record = state.journal->current_document().find("journal_record");
  const json::JsonValue* floor = record != nullptr ? record->find("profile_keyset_floor") : nullptr;
  // The floor is cloned so that it outlives later commits, which replace the document it came
  // from.
  return SignedOperationStart{
      std::move(now), floor != nullptr ? json::clone_json_value(*floor) : json::JsonValue()};
}

std::optional<DateTime> date_time_member(const json::JsonValue& object, std::string_view name) {
  const auto text = journal::semantics::text_member(object, name);
  if (!text) return std::nullopt;
  auto instant = parse_rfc3339(*text);
  if (!instant) return std::nullopt;
  return *instant;
}

// Expiry minus issue must equal the window: 12:00:00 to 12:05:00 passes, 12:05:01 or a reversed
// pair does not. A missing or unreadable time gives false.
bool has_five_minute_window(const json::JsonValue& payload) {
  const auto issued_at = date_time_member(payload, "issued_at");
  const auto expires_at = date_time_member(payload, "expires_at");
  return issued_at && expires_at &&
         date_time_difference(*expires_at, *issued_at) == TimeDifference{kSignedWindowSeconds, 0};
}

// Sorting the two instants first keeps the difference from being negative, so the arguments may
// come in either order.
bool within_five_minutes(const DateTime& a, const DateTime& b) {
  const DateTime& later = a < b ? b : a;
  const DateTime& earlier = a < b ? a : b;
  return date_time_difference(later, earlier) <= TimeDifference{kSignedWindowSeconds, 0};
}

}  // namespace tessaryn::credentials
