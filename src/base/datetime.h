#pragma once

// RFC 3339 date-times. A DateTime is an instant: the offset a text was written
// with only moves it onto the UTC time line, so two texts for the same moment
// ("2026-01-01T01:00:00+01:00", "2026-01-01T00:00:00Z") are equal.
//
// Texts are written back in UTC to the whole second, "YYYY-MM-DDTHH:MM:SSZ",
// which holds only the years 0000 to 9999; arithmetic whose result leaves
// that range fails instead of wrapping.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaryn {

class DateTime {
 public:
  // 1970-01-01T00:00:00Z.
  constexpr DateTime() = default;

  std::int64_t unix_seconds() const noexcept { return seconds_; }
  // Runs to 1'999'999'999 only inside a leap second (23:59:60), which thus
  // sorts after 23:59:59 and before the next midnight.
  std::uint32_t nanoseconds() const noexcept { return nanos_; }

  friend auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  // Only the functions below make instants, so every DateTime lies within a
  // day of the years 0000 to 9999 and differences never overflow.
  friend Result<DateTime> parse_rfc3339(std::string_view text);
  friend Result<DateTime> date_time_from_unix(std::int64_t unix_seconds, std::uint32_t nanoseconds);
  friend Result<DateTime> add_seconds_to_datetime(DateTime value, std::int64_t seconds);
  constexpr DateTime(std::int64_t seconds, std::uint32_t nanos)
      : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// A signed span of time: seconds + nanoseconds / 10^9, with nanoseconds in
// [0, 10^9). Minus half a second is {-1, 500'000'000}.
struct TimeDifference {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend auto operator<=>(const TimeDifference&, const TimeDifference&) = default;
};

// Parses full RFC 3339: "T"/"t", "Z"/"z" or a numeric offset, any number of
// fraction digits (kept to the nanosecond), real calendar days (2024-02-29
// exists, 2026-02-30 does not) and a leap second at 23:59:60 UTC.
// Fails with "invalid RFC 3339 date-time".
Result<DateTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; a fraction of a second is dropped. Fails with
// "date-time is outside the years 0000 to 9999" for instants the form cannot hold.
Result<std::string> format_rfc3339_utc(DateTime value);

// The instant of Unix time (seconds and nanoseconds since 1970-01-01T00:00:00Z);
// fails outside the years 0000 to 9999 as format_rfc3339_utc does.
Result<DateTime> date_time_from_unix(std::int64_t unix_seconds, std::uint32_t nanoseconds = 0);

// Orders two date-times by their UTC instant.
std::strong_ordering compare_date_times_twin(const DateTime& a, const DateTime& b);

// The instant `seconds` later (earlier when negative), carried across
// minutes, hours, days, months and years. Fails with
// "overflow adding duration to date" past the years 0000 to 9999.
Result<DateTime> add_seconds_to_datetime(DateTime value, std::int64_t seconds);

// The instant exactly 15 minutes earlier. Fails with
// "overflow subtracting duration from date" before the year 0000.
Result<DateTime> subtract_fifteen_minutes(DateTime value);

// later - earlier.
TimeDifference date_time_difference(const DateTime& later, const DateTime& earlier);

}  // namespace tessaryn
