#include "platform/process_inspector.h"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/unique_fd.h"

namespace tessaryn::platform {
namespace {

using Clock = std::chrono::steady_clock;
const auto kLater = Clock::now() + std::chrono::hours(1);

// An identity as a server with process handles takes it: a pidfd held for
// as long as the test runs.
ClientIdentity identity_of(pid_t pid) {
  static std::vector<UniqueFd> handles;
  handles.emplace_back(int(::syscall(SYS_pidfd_open, pid, 0)));
  return ClientIdentity{pid, std::uint32_t(::geteuid()), std::uint32_t(::getegid()),
                        handles.back().get(), -1};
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
  EXPECT_TRUE((*process)->is_the_client(kLater));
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
  EXPECT_TRUE((*process)->is_the_client(kLater));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE((*process)->is_the_client(kLater));
  EXPECT_FALSE((*process)->open_token().has_value());
  EXPECT_FALSE(inspector->open_process(identity_of(child)).has_value());
  EXPECT_FALSE(inspector->open_process(identity_of(0)).has_value());
}

// The caller is the process at the client end of the very connection, with a
// handle taken at connect time (Linux 6.5) or, without one, by the id the
// connection named and the client end it must hold.
class PinnedCaller : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pin-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    set_peer_process_handles(GetParam());
  }
  void TearDown() override {
    set_peer_process_handles(true);
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  // A child that connects to the pipe and waits until it is killed.
  pid_t start_client(const PipeAddress& address) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto connection = connect_pipe(address);
      char status = connection ? 'y' : 'n';
      [[maybe_unused]] auto w = ::write(ready[1], &status, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char status = 0;
    EXPECT_EQ(::read(ready[0], &status, 1), 1);
    EXPECT_EQ(status, 'y');
    ::close(ready[0]);
    children_.push_back(pid);
    return pid;
  }

  std::filesystem::path root_;
  std::vector<pid_t> children_;
};

TEST_P(PinnedCaller, OnlyTheProcessHoldingTheClientEndPasses) {
  const PipeAddress address{root_ / "pipe", "pin.v1"};
  auto server = serve_pipe(address);
  ASSERT_TRUE(server.has_value()) << server.error().text();
  const pid_t client = start_client(address);
  const std::uint64_t lookups = client_end_lookups();
  auto connection = (*server)->accept();
  ASSERT_TRUE(connection.has_value());
  const ClientIdentity& peer = (*connection)->peer();
  ASSERT_EQ(peer.process_id, client);
  if (GetParam() && peer.process_handle < 0) GTEST_SKIP() << "this kernel has no SO_PEERPIDFD";
  if (!GetParam()) {
    EXPECT_EQ(peer.process_handle, -1);
  }
  EXPECT_GE(peer.connection, 0);

  auto inspector = make_process_inspector();
  auto process = inspector->open_process(peer);
  ASSERT_TRUE(process.has_value()) << process.error();
  // Naming the client end walks every local socket: the accept and the
  // questions that need no proof leave it to the proof.
  EXPECT_TRUE((*process)->open_token().has_value());
  EXPECT_EQ(client_end_lookups(), lookups);
  EXPECT_TRUE((*process)->is_the_client(kLater));
  EXPECT_EQ(client_end_lookups(), lookups + (GetParam() ? 0 : 1));
  // Proven once, it stays proven: only its end changes the answer.
  EXPECT_TRUE((*process)->is_the_client(Clock::now()));

  if (!GetParam()) {
    // Opened by id, the process is only proven by a look through its
    // descriptors, which stops at the deadline: no proof then.
    auto unproven = inspector->open_process(peer);
    ASSERT_TRUE(unproven.has_value());
    EXPECT_FALSE((*unproven)->is_the_client(Clock::now()));

    // What a reused id looks like: the id names a live process that does not
    // hold this connection. It can be asked what it is (an answer that
    // refuses needs no proof), but it is not the client.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = start_sleeper(false, ready);
    children_.push_back(other);
    ::close(ready[1]);
    char status = 0;
    ASSERT_EQ(::read(ready[0], &status, 1), 1);
    ::close(ready[0]);
    ClientIdentity reused = peer;
    reused.process_id = other;
    auto impostor = inspector->open_process(reused);
    ASSERT_TRUE(impostor.has_value());
    EXPECT_TRUE((*impostor)->open_token().has_value());
    EXPECT_FALSE((*impostor)->is_the_client(kLater));
    // Without the connection, its client end cannot be named: no caller either.
    ClientIdentity unnamed = peer;
    unnamed.connection = -1;
    auto anonymous = inspector->open_process(unnamed);
    ASSERT_TRUE(anonymous.has_value());
    EXPECT_FALSE((*anonymous)->is_the_client(kLater));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, PinnedCaller, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "PeerHandle" : "PeerSocket"; });

}  // namespace
}  // namespace tessaryn::platform
