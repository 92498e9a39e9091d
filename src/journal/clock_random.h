#pragma once

// The journal's clock (the time written into signed records), its random
// source, and the prefixed random identifiers of the journal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "journal/outcome.h"
#include "platform/clock.h"

namespace tessaryn::journal {

class Clock {
 public:
  virtual ~Clock() = default;
  // "YYYY-MM-DDTHH:MM:SSZ", or unavailable before 1970 or from the year 10000.
  virtual JournalResult<std::string> now_timestamp() const = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual JournalResult<void> fill_random(std::span<std::uint8_t> buffer) = 0;
};

// now_timestamp over a wall clock, seconds floored (a time just before 1970
// is before 1970, not 1970 itself).
class WallClockTimestamps final : public Clock {
 public:
  explicit WallClockTimestamps(const platform::Clock& clock) : clock_(clock) {}
  JournalResult<std::string> now_timestamp() const override;

 private:
  const platform::Clock& clock_;
};

// The kernel's generator; unavailable when it fails, never a buffer left
// unfilled.
class SystemRandomSource final : public RandomSource {
 public:
  JournalResult<void> fill_random(std::span<std::uint8_t> buffer) override;
};

// The timestamp text of whole seconds since 1970, or unavailable outside
// 1970 to 9999.
JournalResult<std::string> format_journal_timestamp(std::int64_t unix_seconds);

// The 4-character prefix and the unpadded base64url of 16 random bytes.
JournalResult<std::string> new_prefixed_id(std::string_view prefix, RandomSource& random);

}  // namespace tessaryn::journal
