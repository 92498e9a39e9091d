/*
 * Pins down the exact text of correlation ids and checks that they stay distinct. The first two
 * tests fix the clock and process number, so the hashed input, time:count included, is known and
 * the id can be compared with a digest computed outside the program. The last two check form and
 * uniqueness, first from one source and then across threads through the shared entry point
 * new_correlation_id.
 */
#include "ipc/correlation_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessaryn::ipc {
namespace {

using std::chrono::nanoseconds;

bool is_url_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Computed independently:
//   printf '%s' '4242:1767225600123456700:1' | openssl dgst -sha256 -binary | head -c 16 |
//     openssl base64 -A | tr '+/' '-_' | tr -d '='
TEST(CorrelationId, MatchesAGoldenValue) {
  // 2026-01-01T00:00:00Z plus 123456789 ns; the clock's 100 ns steps drop the last two digits.
  platform::FakeClock clock(platform::WallTime(nanoseconds(1767225600123456789LL)));
  CorrelationIdSource source(clock, 4242);
  EXPECT_EQ(correlation_input(4242, correlation_time(clock.wall_now()), 1),
            "4242:1767225600123456700:1");
  EXPECT_EQ(source.next(), "cor_QBapuq57gWqbCowsPE4GtQ");
}

TEST(CorrelationId, CountsFromOneAndClampsTimeBefore1970) {
  platform::FakeClock clock(platform::WallTime(nanoseconds(-5'000'000'000LL)));
  CorrelationIdSource source(clock, 4242);
  std::string tenth;
  // The tenth call hashes "4242:0:10": five seconds before 1970 becomes 0, and the count starts at
  // 1.
  for (int i = 0; i < 10; ++i) tenth = source.next();
  // printf '%s' '4242:0:10' | openssl dgst -sha256 -binary | head -c 16 | ...
  EXPECT_EQ(tenth, "cor_nAi4I693ImmzSfz2OmXdLw");
  EXPECT_EQ(tenth, correlation_id_of("4242:0:10"));
}

TEST(CorrelationId, IdsHaveTheirFormAndNeverRepeatWithinATick) {
  // 1 ns rounds down to 0 in 100 ns steps and the test never moves the clock, so only the count
  // separates these ids.
  platform::FakeClock clock(platform::WallTime(nanoseconds(1)));
  CorrelationIdSource source(clock, 1);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = source.next();
    ASSERT_EQ(id.size(), kCorrelationIdLength);
    ASSERT_EQ(id.substr(0, 4), "cor_");
    for (char c : id.substr(4)) ASSERT_TRUE(is_url_safe(c)) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(CorrelationId, ConcurrentCallersGetDistinctIds) {
  std::vector<std::vector<std::string>> ids(4);
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    // Each thread appends to its own list, and the outer vector keeps its size, so no lock is
    // needed and the captured references stay valid.
    threads.emplace_back([&list] {
      for (int i = 0; i < 200; ++i) list.push_back(new_correlation_id());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : ids) all.insert(list.begin(), list.end());
  // 4 threads times 200 ids; a duplicate would collapse in the set and lower the total.
  EXPECT_EQ(all.size(), 800u);
}

}  // namespace
}  // namespace tessaryn::ipc
