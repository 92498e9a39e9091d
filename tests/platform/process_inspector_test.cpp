#include "platform/process_inspector.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace tessaryn::platform {
namespace {

ClientIdentity identity_of(pid_t pid) {
  return ClientIdentity{pid, std::uint32_t(::geteuid()), std::uint32_t(::getegid()), -1};
}

// A child that waits until it is killed, optionally in a user namespace of its own.
pid_t start_sleeper(bool own_user_namespace, int ready_pipe[2]) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready_pipe[0]);
    char status = 'y';
    if (own_user_namespace && ::unshare(CLONE_NEWUSER) != 0) status = 'n';
    [[maybe_unused]] auto w = ::write(ready_pipe[1], &status, 1);
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST(ProcessInspector, DescribesTheServiceItself) {
  auto inspector = make_process_inspector();
  auto process = inspector->open_process(identity_of(::getpid()));
  ASSERT_TRUE(process.has_value()) << process.error();
  auto token = (*process)->open_token();
  ASSERT_TRUE(token.has_value()) << token.error();
  auto user = (*token)->user();
  ASSERT_TRUE(user.has_value());
  EXPECT_TRUE(user->is_service_account);
  EXPECT_EQ((*token)->is_app_container(), false);
  auto image = (*process)->image_path();
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(*image, std::filesystem::read_symlink("/proc/self/exe").string());
  // The running image is this very program's file.
  auto running = (*process)->open_image();
  ASSERT_TRUE(running.has_value()) << running.error();
  struct stat opened {}, own {};
  ASSERT_EQ(::fstat(running->get(), &opened), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &own), 0);
  EXPECT_EQ(opened.st_ino, own.st_ino);
  EXPECT_EQ(opened.st_dev, own.st_dev);
  EXPECT_TRUE((*process)->unchanged());
}

TEST(ProcessInspector, AnotherAccountIsNotTheServiceAccount) {
  auto inspector = make_process_inspector();
  ClientIdentity other = identity_of(::getpid());
  other.user_id += 1;
  auto process = inspector->open_process(other);
  ASSERT_TRUE(process.has_value());
  auto token = (*process)->open_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE((*token)->user()->is_service_account);
}

TEST(ProcessInspector, AProcessInAUserNamespaceOfItsOwnIsConfined) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = start_sleeper(true, ready);
  ::close(ready[1]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  if (status != 'y') {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    GTEST_SKIP() << "user namespaces are not available here";
  }
  auto inspector = make_process_inspector();
  auto process = inspector->open_process(identity_of(child));
  ASSERT_TRUE(process.has_value());
  auto token = (*process)->open_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ((*token)->is_app_container(), true);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessInspector, AProcessThatEndedIsNoLongerTheCaller) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = start_sleeper(false, ready);
  ::close(ready[1]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);

  auto inspector = make_process_inspector();
  auto process = inspector->open_process(identity_of(child));
  ASSERT_TRUE(process.has_value());
  EXPECT_TRUE((*process)->unchanged());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE((*process)->unchanged());
  EXPECT_FALSE((*process)->open_token().has_value());
  EXPECT_FALSE(inspector->open_process(identity_of(child)).has_value());
  EXPECT_FALSE(inspector->open_process(identity_of(0)).has_value());
}

}  // namespace
}  // namespace tessaryn::platform
