/*
 * Parses, formats and shifts UTC instants held as Unix seconds plus nanoseconds. A leap second is
 * stored as second 59 with 10^9 or more nanoseconds, which lets parsing and formatting keep it
 * apart from the following midnight; arithmetic first folds it into the next second through
 * normalised. Calendar dates and day numbers are converted by a pair of inverse helpers, one used
 * by the parser and the other by the formatter.
 */
#include "base/datetime.h"

#include <fmt/format.h>

namespace tessaryn {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's algorithms: exact for every year, negative ones included).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day is the last day of its year. 2024-02-29 becomes
  // year 2023, day 365, and ends as day 19782 since 1970.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last day of an era, 146096, gives (146096
  // - 100 + 4 - 1) / 365 = 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March here, so 10 and 11 are January and February, which belong to the next
  // calendar year; the return line adds that year.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` must be 1 to 12, as it indexes the table; the parser tests the month before it calls this.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// The instants "YYYY-MM-DDTHH:MM:SSZ" can write.
constexpr std::int64_t kMinSeconds = days_from_civil(0, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds = days_from_civil(10000, 1, 1) * kSecondsPerDay - 1;

constexpr bool in_text_range(std::int64_t seconds) {
  return seconds >= kMinSeconds && seconds <= kMaxSeconds;
}

constexpr std::string_view kInvalid = "invalid RFC 3339 date-time";

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
  // Tested first, so text that is too short gives false instead of a read past its end.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

// Seconds and nanoseconds with nanoseconds in [0, 10^9), folding a leap second in.
TimeDifference normalised(std::int64_t seconds, std::int64_t nanos) {
  // 5 seconds and -250,000,000 nanoseconds become 4 seconds and 750,000,000. The remainder keeps
  // the sign of `nanos`, hence the borrow below.
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds -= 1;
  }
  return {seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
  // date-fullyear "-" date-month "-" date-mday "T" time-hour ":" time-minute
  // ":" time-second [time-secfrac] time-offset
  unsigned year, month, day, hour, minute, second;
  if (!read_digits(text, 0, 4, year) || !expect(text, 4, '-') || !read_digits(text, 5, 2, month) ||
      !expect(text, 7, '-') || !read_digits(text, 8, 2, day) ||
      !(expect(text, 10, 'T') || expect(text, 10, 't')) || !read_digits(text, 11, 2, hour) ||
      !expect(text, 13, ':') || !read_digits(text, 14, 2, minute) || !expect(text, 16, ':') ||
      !read_digits(text, 17, 2, second))
    return fail(std::string(kInvalid));
  // Second 60 is let through for now; whether it is a real leap second can only be told once the
  // offset is applied.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return fail(std::string(kInvalid));

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (expect(text, pos, '.')) {
    ++pos;
    const std::size_t first = pos;
    // ".25" adds 2 * 100,000,000 and then 5 * 10,000,000, which is 250,000,000 nanoseconds.
    std::uint32_t scale = kNanosPerSecond;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // Digits below the nanosecond are accepted and dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      }
    }
    // A point must be followed by at least one digit.
    if (pos == first) return fail(std::string(kInvalid));
  }

  std::int64_t offset_seconds = 0;
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    ++pos;
  } else if (expect(text, pos, '+') || expect(text, pos, '-')) {
    const bool negative = text[pos] == '-';
    unsigned offset_hour, offset_minute;
    if (!read_digits(text, pos + 1, 2, offset_hour) || !expect(text, pos + 3, ':') ||
        !read_digits(text, pos + 4, 2, offset_minute) || offset_hour > 23 || offset_minute > 59)
      return fail(std::string(kInvalid));
    // Local time ahead of UTC has a positive offset, which is subtracted below: 01:00+02:00 is
    // 23:00 UTC of the day before.
    offset_seconds = std::int64_t{offset_hour} * 3600 + std::int64_t{offset_minute} * 60;
    if (negative) offset_seconds = -offset_seconds;
    pos += 6;
  } else {
    return fail(std::string(kInvalid));
  }
  if (pos != text.size()) return fail(std::string(kInvalid));

  // Counted as second 59, with the extra second carried in the nanoseconds.
  // 2017-01-01T01:59:60+02:00 is accepted because it is 23:59:60 UTC on 31 December.
  const bool leap_second = second == 60;
  const std::int64_t utc = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 +
                           minute * 60 + (leap_second ? 59 : second) - offset_seconds;
  if (leap_second) {
    // A leap second ends a UTC day: whatever the offset, it must be 23:59:60 UTC.
    if ((utc % kSecondsPerDay + kSecondsPerDay) % kSecondsPerDay != kSecondsPerDay - 1)
      return fail(std::string(kInvalid));
    nanos += kNanosPerSecond;
  }
  return DateTime(utc, nanos);
}

Result<std::string> format_rfc3339_utc(DateTime value) {
  if (!in_text_range(value.unix_seconds()))
    return fail("date-time is outside the years 0000 to 9999");
  std::int64_t days = value.unix_seconds() / kSecondsPerDay;
  // Division rounds toward zero, so instants before 1970 need one day less: -1 gives day -1 and
  // second 86399, which is 1969-12-31T23:59:59Z.
  if (value.unix_seconds() % kSecondsPerDay < 0) --days;
  const auto of_day = static_cast<unsigned>(value.unix_seconds() - days * kSecondsPerDay);
  const CivilDate date = civil_from_days(days);
  // Nanoseconds of 10^9 or more mark a leap second, so 59 is written as 60. Any fraction is
  // dropped.
  const unsigned second = of_day % 60 + (value.nanoseconds() >= kNanosPerSecond ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     of_day / 3600, of_day / 60 % 60, second);
}

Result<DateTime> date_time_from_unix(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  // Unlike the parser, this refuses nanoseconds of 10^9 or more, so a leap second cannot be made
  // this way.
  if (!in_text_range(unix_seconds) || nanoseconds >= kNanosPerSecond)
    return fail("date-time is outside the years 0000 to 9999");
  return DateTime(unix_seconds, nanoseconds);
}

std::strong_ordering compare_date_times_twin(const DateTime& a, const DateTime& b) {
  return a <=> b;
}

// A leap second's extra second is carried first, so 23:59:60.5 plus one
// second is 00:00:01.5 of the next day.
Result<DateTime> add_seconds_to_datetime(DateTime value, std::int64_t seconds) {
  const TimeDifference start = normalised(value.unix_seconds(), value.nanoseconds());
  std::int64_t result;
  // The overflow test runs first, so the range check sees only a sum that fits.
  if (__builtin_add_overflow(start.seconds, seconds, &result) || !in_text_range(result))
    return fail("overflow adding duration to date");
  return DateTime(result, start.nanoseconds);
}

Result<DateTime> subtract_fifteen_minutes(DateTime value) {
  auto earlier = add_seconds_to_datetime(value, -900);
  if (!earlier) return fail("overflow subtracting duration from date");
  return *earlier;
}

// The nanoseconds are widened to signed before subtracting, since an unsigned difference would
// wrap. If `later` is half a second before `earlier`, the result is -1 seconds and 500,000,000
// nanoseconds.
TimeDifference date_time_difference(const DateTime& later, const DateTime& earlier) {
  // Both instants lie within a few hundred thousand years of 1970, so neither
  // difference can overflow.
  return normalised(later.unix_seconds() - earlier.unix_seconds(),
                    static_cast<std::int64_t>(later.nanoseconds()) - earlier.nanoseconds());
}

}  // namespace tessaryn
