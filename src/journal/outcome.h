#pragma once

// The one-byte result of every operation of the protected journal, and the
// error code texts callers turn its failures into.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tessaryn::journal {

enum class JournalCommitOutcome : std::uint8_t {
  kUnavailable = 0,
  kConflict = 1,
  kRollback = 2,
  kCommitted = 3,
};

// "PROTECTED_STATE_UNAVAILABLE", "PROTECTED_JOURNAL_CONFLICT",
// "PROTECTED_JOURNAL_ROLLBACK"; empty for committed.
std::string_view outcome_code_text(JournalCommitOutcome outcome);

// A value, or the failing outcome (never kCommitted).
template <class T>
using JournalResult = Result<T, JournalCommitOutcome>;

inline auto unavailable() { return std::unexpected(JournalCommitOutcome::kUnavailable); }
inline auto conflict() { return std::unexpected(JournalCommitOutcome::kConflict); }

}  // namespace tessaryn::journal
