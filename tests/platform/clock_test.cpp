/*
 * Checks the conversion of wall time to unsigned Unix counts, the separate wall and steady times
 * of the fake clock, and that the system clock gives plausible readings.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace tessaryn::platform {
namespace {

using namespace std::chrono_literals;

TEST(Clock, UnixCountsAreZeroBeforeTheEpoch) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    std::uint64_t seconds, nanoseconds;
  };
  const Case cases[] = {
      {0ns, 0, 0},  {1ns, 0, 1}, {1999999999ns, 1, 1999999999},
      {-1ns, 0, 0}, {-5s, 0, 0}, {1700000000s + 5ns, 1700000000, 1700000000000000005},
  };
  // Seconds are cut, not rounded: 1999999999ns gives 1. Times before the epoch give 0, where a
  // plain cast to unsigned would give a huge count.
  for (const Case& c : cases) {
    WallTime time(c.since_epoch);
    EXPECT_EQ(unix_seconds(time), c.seconds) << c.since_epoch.count();
    EXPECT_EQ(unix_nanoseconds(time), c.nanoseconds) << c.since_epoch.count();
  }
}

TEST(Clock, FakeMovesOnlyWhenTold) {
  FakeClock clock(WallTime(100s));
  SteadyTime start = clock.steady_now();
  EXPECT_EQ(clock.wall_now(), WallTime(100s));
  clock.advance(1500ms);
  EXPECT_EQ(clock.wall_now(), WallTime(101500ms));
  EXPECT_EQ(clock.steady_now() - start, 1500ms);
  clock.advance(-200s);  // the wall clock is set back; the monotonic one stays
  // 100s + 1.5s - 200s is -98.5s, before the epoch, so the count is 0.
  EXPECT_EQ(unix_seconds(clock.wall_now()), 0u);
  EXPECT_EQ(clock.steady_now() - start, 1500ms);
  clock.set_wall(WallTime(7s));
  EXPECT_EQ(unix_seconds(clock.wall_now()), 7u);
}

TEST(Clock, SystemClockReadsTheMachine) {
  Clock& clock = system_clock();
  EXPECT_GT(unix_seconds(clock.wall_now()), 1600000000u);
  SteadyTime a = clock.steady_now();
  // Two readings may be equal, hence no strict comparison.
  EXPECT_LE(a, clock.steady_now());
}

}  // namespace
}  // namespace tessaryn::platform
