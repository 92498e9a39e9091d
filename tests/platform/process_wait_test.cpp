// Waiting for a process that is known only by its id.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/process.h"
#include "platform/process_liveness.h"

namespace tessaryn::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ForeignProcessWait, WaitsForALiveProcessAndReturnsAtOnceOtherwise) {
  auto sleeper = spawn({.program = "/bin/sleep", .arguments = {"2"}});
  ASSERT_TRUE(sleeper.has_value());
  auto ended = spawn({.program = "/bin/true"});
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(ended->wait_for(5s).has_value());
  const std::uint32_t ended_id = static_cast<std::uint32_t>(ended->id());

  struct Case {
    const char* name;
    std::uint32_t pid;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"live sleep 2", static_cast<std::uint32_t>(sleeper->id()), 1500ms, 10s},
      // At once: not waiting for anything; the bound only tells a return from a hang.
      {"ended", ended_id, 0ms, 5s},
      {"0", 0, 0ms, 5s},
      {"beyond any pid", 0xFFFFFFFFu, 0ms, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    wait_for_process_exit(c.pid);
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
}

}  // namespace
}  // namespace tessaryn::platform
