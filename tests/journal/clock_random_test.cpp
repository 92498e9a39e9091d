/*
 * Checks the journal's timestamp text and its random ids. Timestamps go through a fake clock set
 * to a fixed time and, for years that clock cannot hold, straight through the formatter; ids are
 * drawn from the system's random source and from one that fails. In both, a value that cannot be
 * made must come back as kUnavailable, never as doubtful text.
 */
#include "journal/clock_random.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tessaryn::journal {
namespace {

using namespace std::chrono;

// The parts are added before the cast, so at(0, -500) is half a second before 1970.
platform::WallTime at(std::int64_t seconds, std::int64_t milliseconds = 0) {
  return platform::WallTime(duration_cast<platform::WallTime::duration>(
      std::chrono::seconds(seconds) + std::chrono::milliseconds(milliseconds)));
}

TEST(JournalClock, TimestampsAreWholeFlooredSecondsFrom1970ToTheYear9999) {
  struct Case {
    platform::WallTime time;
    const char* text;  // nullptr: unavailable
  };
  const Case cases[] = {
      {at(1704438489), "2024-01-05T07:08:09Z"},
      {at(1704438489, 999), "2024-01-05T07:08:09Z"},
      {at(0), "1970-01-01T00:00:00Z"},
      {at(-1), nullptr},
      {at(0, -500), nullptr},  // floored, not truncated towards 1970
      {at(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    platform::FakeClock clock(c.time);
    auto text = WallClockTimestamps(clock).now_timestamp();
    if (c.text == nullptr) {
      EXPECT_EQ(text.error(), JournalCommitOutcome::kUnavailable);
    } else {
      EXPECT_EQ(text.value(), c.text);
    }
  }
  // The wall clock's nanoseconds end in 2262; the limit is checked on seconds.
  EXPECT_EQ(format_journal_timestamp(253402300799).value(), "9999-12-31T23:59:59Z");
  // This is the first second of the year 10000, one past the last that a four-digit year can show.
  EXPECT_EQ(format_journal_timestamp(253402300800).error(), JournalCommitOutcome::kUnavailable);
  EXPECT_EQ(format_journal_timestamp(253402300800 + 86400 * 30).error(),
            JournalCommitOutcome::kUnavailable);
}

TEST(JournalRandom, PrefixedIdsAreDistinctAndWellFormed) {
  SystemRandomSource random;
  const std::regex form("^jnl_[A-Za-z0-9_-]{22}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_prefixed_id("jnl_", random).value();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);

  // A failing source must stop the id from being made at all, not yield one built from unfilled
  // bytes.
  struct FailingRandom final : RandomSource {
    JournalResult<void> fill_random(std::span<std::uint8_t>) override { return unavailable(); }
  } failing;
  EXPECT_EQ(new_prefixed_id("ins_", failing).error(), JournalCommitOutcome::kUnavailable);
  // An empty span leaves nothing to fill and counts as success.
  EXPECT_TRUE(random.fill_random({}));
}

}  // namespace
}  // namespace tessaryn::journal
