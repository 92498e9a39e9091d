/*
 * Checks the wake event and the descriptor wait that observes it: an event reads as ready from
 * signal to clear, and a signal handled during an endless wait makes the wait return a count of
 * zero.
 */
#include "platform/descriptor_wait.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tessaryn::platform {
namespace {

bool readable_now(const WakeEvent& event) {
  DescriptorWait wait{event.descriptor(), kReadable, 0};
  auto ready = wait_for_descriptors(std::span(&wait, 1), 0);
  return ready.has_value() && *ready == 1 && (wait.revents & kReadable) != 0;
}

TEST(WakeEvent, IsReadableFromTheFirstSignalUntilCleared) {
  auto event = WakeEvent::create();
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(readable_now(*event));
  event->signal();
  // Signals do not add up: one clear undoes both.
  event->signal();
  EXPECT_TRUE(readable_now(*event));
  event->clear();
  EXPECT_FALSE(readable_now(*event));
  event->clear();  // nothing to clear: returns at once
  EXPECT_FALSE(readable_now(*event));

  WakeEvent none;
  EXPECT_FALSE(none.valid());
  none.signal();
  none.clear();
}

void ignore_signal(int) {}

// A signal during an unbounded wait ends it with nothing ready instead of
// waiting on or failing.
TEST(WaitForDescriptors, AnInterruptedWaitEndsWithNoneReady) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct sigaction action {}, previous {};
  // The default action of SIGUSR1 would end the process, so a handler is needed even though it
  // does nothing.
  action.sa_handler = ignore_signal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t waiter = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    // A signal handled before the wait begins would not interrupt it, so they repeat until the
    // wait has returned.
    while (!done.load()) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The starting 0x7f shows that revents is overwritten even when nothing is ready.
  DescriptorWait wait{fds[0], kReadable, 0x7f};
  auto ready = wait_for_descriptors(std::span(&wait, 1), -1);
  // The sender is stopped before the old handler is put back; a late SIGUSR1 could otherwise kill
  // the process.
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);

  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, 0u);
  EXPECT_EQ(wait.revents, 0);
}

}  // namespace
}  // namespace tessaryn::platform
