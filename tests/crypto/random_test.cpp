#include "crypto/random.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tessaryn::crypto {
namespace {

// Each 64-byte block of a filled buffer is all zero with probability 2^-512:
// a zero block means a part of the buffer was never written.
bool every_block_written(const std::vector<std::uint8_t>& buffer) {
  for (std::size_t i = 0; i < buffer.size(); i += 64) {
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(std::min(buffer.size(), i + 64));
    if (end - (buffer.begin() + static_cast<std::ptrdiff_t>(i)) < 16)
      break;  // a short tail proves little
    if (std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(i), end,
                    [](auto b) { return b == 0; }))
      return false;
  }
  return true;
}

TEST(SystemRandom, FillsBuffersOfEverySize) {
  for (std::size_t size : {0u, 1u, 16u, 32u, 256u, 257u, 4096u, 1u << 20}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> a(size), b(size);
    ASSERT_TRUE(fill_system_random(a));
    ASSERT_TRUE(fill_system_random(b));
    EXPECT_TRUE(every_block_written(a));
    if (size >= 16) {
      EXPECT_NE(a, b);
    }
  }
}

void ignore_signal(int) {}

TEST(SystemRandom, SignalsDuringLargeReadsLeaveNoHoles) {
  // Large reads are cut short or interrupted when a signal arrives; the
  // result must still be a completely filled buffer.
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: interrupted calls return
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<bool> done{false};
  const pthread_t reader = pthread_self();
  std::thread interrupter([&] {
    while (!done.load()) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::yield();
    }
  });
  bool all_filled = true;
  for (int round = 0; round < 2 && all_filled; ++round) {
    std::vector<std::uint8_t> buffer(4u << 20);
    all_filled = fill_system_random(buffer).has_value() && every_block_written(buffer);
  }
  done = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(all_filled);
}

}  // namespace
}  // namespace tessaryn::crypto
