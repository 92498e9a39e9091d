// The lock of the devices walked once per build folder: a process that holds
// it far longer than a walk takes fails the others with the lock's name,
// instead of keeping every protected-state test waiting until CTest's limit.

#include <chrono>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_journal.h"
#include "temporary_folder.h"

namespace tessaryn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(WalkedDevicesLock, AHeldLockEndsTheWaitWithAClearFailure) {
  TemporaryFolder folder;
  const std::filesystem::path lock_file = folder.path() / "lock";
  {
    const auto holder = lock_walked_devices(lock_file, 1s);
    const auto began = std::chrono::steady_clock::now();
    try {
      lock_walked_devices(lock_file, 300ms);
      ADD_FAILURE() << "the lock was taken twice";
    } catch (const std::runtime_error& failure) {
      EXPECT_THAT(failure.what(), HasSubstr(lock_file.string()));
      EXPECT_THAT(failure.what(), HasSubstr("seems hung"));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  }
  // Let go, it is taken again.
  EXPECT_NO_THROW(lock_walked_devices(lock_file, 1s));
}

}  // namespace
}  // namespace tessaryn::testing
