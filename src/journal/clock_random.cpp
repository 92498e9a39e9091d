/*
 * Turns wall-clock time into the journal's UTC timestamp text and random bytes into identifiers.
 * The clock floors to whole seconds and leaves the range check to the formatter. A failed random
 * source ends the making of an identifier before any text is built.
 */
#include "journal/clock_random.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "crypto/base64.h"
#include "crypto/random.h"

namespace tessaryn::journal {

JournalResult<std::string> format_journal_timestamp(std::int64_t seconds) {
  using namespace std::chrono;
  // The upper bound is the first second of the year 10000, which would need a fifth year digit.
  if (seconds < 0 || seconds >= 253402300800) return unavailable();
  const sys_seconds instant{std::chrono::seconds(seconds)};
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss clock{instant - day};
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  // Within the range the text is 20 characters long, as in 1970-01-01T00:00:00Z for 0.
  return std::string(text.data(), 20);
}

JournalResult<std::string> WallClockTimestamps::now_timestamp() const {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock_.wall_now());
  return format_journal_timestamp(seconds.time_since_epoch().count());
}

JournalResult<void> SystemRandomSource::fill_random(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) return {};
  if (!crypto::fill_system_random(buffer)) return unavailable();
  return {};
}

JournalResult<std::string> new_prefixed_id(std::string_view prefix, RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  TRY(random.fill_random(bytes));
  // The 16 bytes become 22 characters after the prefix.
  return std::string(prefix) + crypto::encode_base64url(bytes);
}

}  // namespace tessaryn::journal
