/*
 * Runs tables of RFC 3339 texts through parsing, UTC formatting, comparison and second-based
 * arithmetic. Most rows are parsed to a DateTime, worked on, and written back as UTC text for
 * comparison. Instants are writable only in the UTC years 0000 to 9999: parsing can yield one just
 * outside through its offset, while formatting, arithmetic and conversion from Unix seconds report
 * an error at those limits.
 */
#include "base/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

namespace tessaryn {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of TimeDifference and not in the unnamed one below. Without it a failed comparison would not
// show seconds and nanoseconds in this form.
void PrintTo(const TimeDifference& d, std::ostream* os) {
  *os << d.seconds << "s+" << d.nanoseconds << "ns";
}

namespace {

// Folds either failure into the returned text, so a table row that fails to parse or format shows
// its error as a plain string mismatch and the loop goes on.
std::string utc(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return "error: " + parsed.error();
  auto formatted = format_rfc3339_utc(*parsed);
  return formatted ? *formatted : "error: " + formatted.error();
}

// A fatal ASSERT cannot be used in a function that returns a value. A bad text is therefore
// recorded as a failure and the caller continues with a default DateTime.
DateTime at(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(DateTime{});
}

TEST(Rfc3339, ParsesAndWritesUtc) {
  struct Case {
    std::string_view text, utc;
  };
  // UTC is the local time minus the offset: 10:53:17-04:30 becomes 10:53:17 plus 4:30, which is
  // 15:23:17. The row from 1969 lies half a second before the epoch and still writes second 59, so
  // dropping the fraction goes back in time and not toward zero. A leap second is judged after the
  // offset is applied: 15:59:60-08:00 is 23:59:60 UTC.
  const Case cases[] = {
      {"2026-12-14T15:23:17Z", "2026-12-14T15:23:17Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"2026-12-14t15:23:17z", "2026-12-14T15:23:17Z"},            // the letters may be lower case
      {"2026-12-14T15:23:17.999999999Z", "2026-12-14T15:23:17Z"},  // fractions drop when written
      {"2026-12-14T16:23:17+01:00", "2026-12-14T15:23:17Z"},
      {"2026-12-14T10:53:17-04:30", "2026-12-14T15:23:17Z"},
      {"2026-12-14T15:23:17-00:00", "2026-12-14T15:23:17Z"},
      {"2027-01-01T00:30:00+01:00", "2026-12-31T23:30:00Z"},  // the offset crosses a year
      {"2026-12-31T23:30:00-23:59", "2027-01-01T23:29:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},  // leap day
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},  // divisible by 400
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {"1998-12-31T23:59:60Z", "1998-12-31T23:59:60Z"},  // a leap second
      {"1998-12-31T15:59:60.123-08:00", "1998-12-31T23:59:60Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc(c.text), c.utc) << c.text;
}

TEST(Rfc3339, RejectsWhatIsNotADateTime) {
  // Syntax, calendar and range faults all belong here, since the parser gives them one shared
  // message. 23:59:60+01:00 fails because it is 22:59:60 in UTC, which does not end the day.
  const std::string_view bad[] = {
      "",
      "2026-02-30T00:00:00Z",  // no such day
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // divisible by 100, not by 400
      "2026-04-31T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-13-10T00:00:00Z",
      "2026-01-00T00:00:00Z",
      "2026-01-32T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T23:60:00Z",
      "2026-01-01T23:58:60Z",  // a leap second only ends a UTC day
      "2026-01-01T23:59:61Z",
      "2026-01-01T23:59:60+01:00",
      "2026-01-01T00:00:00",    // no offset
      "2026-01-01 00:00:00Z",   // space instead of T
      "2026-01-01T00:00Z",      // no seconds
      "2026-01-01T00:00:00.Z",  // empty fraction
      "2026-01-01T00:00:00,5Z",
      "2026-01-01T00:00:00+0100",
      "2026-01-01T00:00:00+01",
      "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00+01:60",
      "2026-01-01T00:00:00ZZ",
      "2026-01-01T00:00:00Z ",
      " 2026-01-01T00:00:00Z",
      "26-01-01T00:00:00Z",
      "+2026-01-01T00:00:00Z",
      "20261-01-01T00:00:00Z",
      "2026-1-01T00:00:00Z",
      "2026-01-01T0:00:00Z",
      "2026-01-01T00:00:00\xEF\xBC\xBA",  // a full-width Z
  };
  for (auto text : bad) {
    auto parsed = parse_rfc3339(text);
    // Fatal, because the next line reads the error, which an accepted text does not have.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "invalid RFC 3339 date-time");
  }
}

TEST(Rfc3339, FractionsKeepNanoseconds) {
  // Fraction digits count from the left, so a short fraction is scaled up to nine digits: .5 is
  // 500000000 nanoseconds, not 5.
  EXPECT_EQ(at("2026-01-01T00:00:00.5Z").nanoseconds(), 500'000'000u);
  EXPECT_EQ(at("2026-01-01T00:00:00.000000001Z").nanoseconds(), 1u);
  EXPECT_EQ(at("2026-01-01T00:00:00.1234567891234Z").nanoseconds(),
            123'456'789u);  // finer digits drop
  EXPECT_EQ(at("2026-01-01T00:00:00.0Z"), at("2026-01-01T00:00:00Z"));
}

TEST(Rfc3339, ComparesInstantsWhateverTheOffset) {
  using std::strong_ordering;
  struct Case {
    std::string_view a, b;
    strong_ordering order;
  };
  // 20:00:00-05:00 is 01:00 UTC on January 1, and 00:59:00+01:00 is 23:59 UTC the day before, so
  // the text with the earlier date is the later instant. A leap second sorts after every fraction
  // of second 59 and before the next midnight.
  const Case cases[] = {
      {"2026-01-01T01:00:00+01:00", "2026-01-01T00:00:00Z", strong_ordering::equal},
      {"2026-01-01T00:59:59+01:00", "2026-01-01T00:00:00Z", strong_ordering::less},
      {"2026-01-01T00:00:00.000000001Z", "2026-01-01T00:00:00Z", strong_ordering::greater},
      {"2025-12-31T20:00:00-05:00", "2026-01-01T00:59:00+01:00", strong_ordering::greater},
      {"1998-12-31T23:59:60Z", "1998-12-31T23:59:59.999999999Z", strong_ordering::greater},
      {"1998-12-31T23:59:60.999Z", "1999-01-01T00:00:00Z", strong_ordering::less},
  };
  for (const auto& c : cases) {
    // The named comparison and the operator must agree on each row; a change to one that misses
    // the other fails here.
    EXPECT_EQ(compare_date_times_twin(at(c.a), at(c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(at(c.a) <=> at(c.b), c.order);
  }
}

TEST(DateTimeArithmetic, AddSecondsCarriesAcrossCalendarEnds) {
  struct Case {
    std::string_view start;
    std::int64_t seconds;
    std::string_view result;
  };
  // Results are expected in UTC even when the start has an offset: 23:30:00-01:00 is 00:30:00 the
  // next day, and 60 seconds more give 00:31:00. Adding 1 to the leap second gives 00:00:01, the
  // same as adding 1 to the midnight after it. The last row lands exactly on the final writable
  // second.
  const Case cases[] = {
      {"2026-12-14T15:23:17Z", 300, "2026-12-14T15:28:17Z"},
      {"2026-12-14T15:59:30Z", 60, "2026-12-14T16:00:30Z"},
      {"2026-12-14T23:59:30Z", 60, "2026-12-15T00:00:30Z"},
      {"2026-01-31T23:59:00Z", 300, "2026-02-01T00:04:00Z"},  // month end
      {"2026-02-28T23:58:00Z", 300, "2026-03-01T00:03:00Z"},  // February, common year
      {"2024-02-28T23:58:00Z", 300, "2024-02-29T00:03:00Z"},  // February, leap year
      {"2026-12-31T23:59:59Z", 1, "2027-01-01T00:00:00Z"},    // year end
      {"2026-12-31T00:00:00Z", 172'799, "2027-01-01T23:59:59Z"},
      {"2027-01-01T00:10:00Z", -900, "2026-12-31T23:55:00Z"},
      {"2026-12-31T23:30:00-01:00", 60, "2027-01-01T00:31:00Z"},
      {"1998-12-31T23:59:60Z", 1, "1999-01-01T00:00:01Z"},  // past a leap second
      {"9999-12-31T23:58:59Z", 60, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto later = add_seconds_to_datetime(at(c.start), c.seconds);
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(format_rfc3339_utc(*later), c.result);
  }
  // The fraction is carried unchanged.
  EXPECT_EQ(add_seconds_to_datetime(at("2026-01-01T00:00:00.25Z"), 60)->nanoseconds(),
            250'000'000u);
}

TEST(DateTimeArithmetic, LeavingTheYearsZeroToNineThousandNineHundredNinetyNineFails) {
  struct Case {
    std::string_view start;
    std::int64_t seconds;
  };
  // The first and third rows step one second over each end. The 64-bit extremes must give the same
  // error: adding the maximum to a positive count of seconds since 1970 would overflow, so a
  // wrapped sum must not pass for a valid date.
  const Case cases[] = {
      {"9999-12-31T23:59:59Z", 1},
      {"9999-12-31T23:59:00Z", 86'400},
      {"0000-01-01T00:00:00Z", -1},
      {"2026-01-01T00:00:00Z", std::numeric_limits<std::int64_t>::max()},
      {"2026-01-01T00:00:00Z", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    auto result = add_seconds_to_datetime(at(c.start), c.seconds);
    ASSERT_FALSE(result) << c.start << " + " << c.seconds;
    EXPECT_EQ(result.error(), "overflow adding duration to date");
  }
}

TEST(DateTimeArithmetic, SubtractFifteenMinutes) {
  EXPECT_EQ(format_rfc3339_utc(*subtract_fifteen_minutes(at("2026-01-01T00:10:00Z"))),
            "2025-12-31T23:55:00Z");
  EXPECT_EQ(format_rfc3339_utc(*subtract_fifteen_minutes(at("2024-03-01T00:05:00+00:00"))),
            "2024-02-29T23:50:00Z");
  // Exactly fifteen minutes into year 0000 still works and lands on its first second; one second
  // less, below, fails. The error wording differs from that of adding.
  EXPECT_EQ(format_rfc3339_utc(*subtract_fifteen_minutes(at("0000-01-01T00:15:00Z"))),
            "0000-01-01T00:00:00Z");
  auto early = subtract_fifteen_minutes(at("0000-01-01T00:14:59Z"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "overflow subtracting duration from date");
}

TEST(DateTimeArithmetic, Difference) {
  struct Case {
    std::string_view later, earlier;
    TimeDifference difference;
  };
  // Nanoseconds stay non-negative and the seconds carry the sign, so minus half a second is {-1,
  // 500000000}: -1 s plus 0.5 s. The widest span, 315569519999 s, is 253402300799 after the epoch
  // plus 62167219200 before it, and needs a 64-bit count.
  const Case cases[] = {
      {"2026-01-01T00:05:00Z", "2026-01-01T00:00:00Z", {300, 0}},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:05:00Z", {-300, 0}},
      {"2026-01-01T00:05:00.5Z", "2026-01-01T00:00:00Z", {300, 500'000'000}},
      {"2026-01-01T00:00:00Z", "2026-01-01T00:00:00.5Z", {-1, 500'000'000}},
      {"2026-01-01T01:00:00+01:00", "2026-01-01T00:00:00Z", {0, 0}},
      {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", {315'569'519'999, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_time_difference(at(c.later), at(c.earlier)), c.difference)
        << c.later << " - " << c.earlier;
  }
}

TEST(DateTimeFromUnix, CoversExactlyTheWritableYears) {
  EXPECT_EQ(format_rfc3339_utc(*date_time_from_unix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(*date_time_from_unix(1'797'261'797)), "2026-12-14T15:23:17Z");
  EXPECT_EQ(format_rfc3339_utc(*date_time_from_unix(-62'167'219'200)), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_utc(*date_time_from_unix(253'402'300'799)), "9999-12-31T23:59:59Z");
  // One second past either limit fails, and so does a nanosecond part of a full second, which is
  // not carried over.
  EXPECT_FALSE(date_time_from_unix(253'402'300'800));
  EXPECT_FALSE(date_time_from_unix(-62'167'219'201));
  EXPECT_FALSE(date_time_from_unix(0, 1'000'000'000));
}

TEST(DateTimeFormat, InstantsBeyondTheWritableYearsFail) {
  // Offsets let a text name an instant just outside the years it can be written in.
  for (auto text : {"9999-12-31T23:59:59-01:00", "0000-01-01T00:00:00+00:01"}) {
    // Parsing has to succeed here, or the helper records a failure. The first text is 00:59:59 UTC
    // on the day after the last writable one, the second 23:59:00 on the day before the first.
    auto formatted = format_rfc3339_utc(at(text));
    ASSERT_FALSE(formatted) << text;
    EXPECT_EQ(formatted.error(), "date-time is outside the years 0000 to 9999");
  }
}

}  // namespace
}  // namespace tessaryn
