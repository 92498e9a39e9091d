// tessaryn-vpn-service's update pipe under a client that prepares and cancels
// as fast as it can, while the release channel takes every connection and
// never answers TLS: the service and the silent channel share a private
// network namespace. The service must stay whole: a bounded number of
// threads and descriptors, a cancelled check's connection closed at once, and
// the pipe still answering.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ipc/update_records.h"
#include "local_pipe/pipe_client.h"
#include "system_test_support.h"
#include "temporary_machine.h"
#include "test_packages.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ipc::UpdateIpcCommand;

const fs::path kSilentChannel = testing::source_folder() / "tests/peers/silent_channel.py";
const fs::path kNamespaceScript = testing::source_folder() / "tests/system/in_release_namespace.sh";

// Six hundred pairs make 1200 requests, and usage is sampled on one pair in ten, so the peak comes
// from 60 samples.
constexpr int kPairs = 600;
// What the flood may leave beyond the idle service.
constexpr int kMoreThreads = 24;
// Both allowances are held twice below: against the highest sample taken during the flood and
// against the usage right after its last cancel.
constexpr int kMoreDescriptors = 100;

// Zeros mean that nothing could be read, for example because the process has gone. The test checks
// the idle thread count for this first, since a zero baseline would make the later limits
// meaningless.
struct Usage {
  int threads = 0;
  int descriptors = 0;
};

// Reads the kernel's view of the process in /proc, so the service need not cooperate and the
// reading itself opens no descriptor in it.
Usage usage_of(pid_t pid) {
  Usage usage;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  // "Threads:" is 8 characters long, so substr(8) leaves the tab and the number; stoi skips the
  // tab.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) usage.threads = std::stoi(line.substr(8));
  std::error_code error;
  // The error_code forms keep a process that ends during the walk from throwing: the loop stops
  // and the count so far is returned.
  for (fs::directory_iterator entry(fmt::format("/proc/{}/fd", pid), error), end;
       !error && entry != end; entry.increment(error))
    ++usage.descriptors;
  return usage;
}

class UpdateFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    GTEST_SKIP() << "this build does not carry the test trust anchors (the channel's address)";
#endif
    // A trial run of the namespace steps, so that a machine which forbids them skips the test
    // instead of failing later with a service that did not start.
    if (run_quietly("/usr/bin/unshare", {"-rn", "/bin/sh", "-c",
                                         "ip link set lo up && ip route add default dev lo"}) != 0)
      GTEST_SKIP() << "no private network namespace can be made here (unshare -rn, ip)";
    root_ = fs::canonical(machine_.root());
    fs::permissions(root_, fs::perms(0755));
    auto product = install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    service_program_ = *product / "service/tessaryn-vpn-service.exe";
    trust_ca(root_, test_ca_folder() / "ca.pem");
    channel_ = root_ / "srv";
    fs::create_directories(channel_);
    update_pipe_ = {root_ / "run/tessaryn/pipe", std::string(ipc::kUpdatePipeSocketName)};

    const fs::path ca = test_ca_folder();
    // The namespace script gets the channel's program, certificate, key and folder, and after the
    // second "--" the supervisor's command line. TESSARYN_PLATFORM_ROOT points the whole group at
    // the private root.
    supervisor_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/unshare", "-rn", "--", "/bin/sh",
                                 kNamespaceScript.string(), kSilentChannel.string(),
                                 (ca / "server.pem").string(), (ca / "server.key").string(),
                                 channel_.string(), "--", TESSARYN_SUPERVISOR,
                                 service_program_.string(), "--windows-service"},
        environment_with({"TESSARYN_PLATFORM_ROOT=" + root_.string()}));
    ASSERT_TRUE(supervisor_->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(supervisor_->err(), "\n"));
    // RUNNING alone is not enough: the first request needs the socket to exist.
    ASSERT_TRUE(wait_for_socket(update_pipe_.folder / update_pipe_.name));
    // The usage must be the service's own, not the supervisor's, so the child is picked by its
    // program path. Arguments in cmdline end in a NUL, so reading up to the first one yields
    // argv[0].
    for (pid_t child : ChildProcess::children_of(supervisor_->pid())) {
      std::ifstream cmdline(fmt::format("/proc/{}/cmdline", child));
      std::string program;
      std::getline(cmdline, program, '\0');
      if (program == service_program_.string()) service_ = child;
    }
    ASSERT_GT(service_, 0) << "the service process was not found";
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there may be no supervisor to
    // signal.
    if (!supervisor_) return;
    supervisor_->signal(SIGINT);
    EXPECT_EQ(supervisor_->wait(), 0);
  }

  // A transport failure comes back as text too, so it fails an exact comparison, or counts as one
  // inexact reply in the flood, without ending the test.
  std::string update(std::string_view id, UpdateIpcCommand command) {
    auto reply = local_pipe::send_local_update_probe(update_pipe_, id, command);
    return reply ? *reply : "failed: " + reply.error();
  }
  // The silent channel's record: how many connections it took and how many
  // of them their client has closed.
  std::pair<int, int> connections() {
    // The log is read from its start on each call, so the counts are totals since the channel
    // began; a log not yet made gives 0 and 0.
    std::pair<int, int> counts;
    std::ifstream log(channel_ / "connections.log");
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("open ")) ++counts.first;
      if (line.starts_with("closed ")) ++counts.second;
    }
    return counts;
  }

  TemporaryMachine machine_;
  fs::path root_, service_program_, channel_;
  platform::PipeAddress update_pipe_;
  std::unique_ptr<Child> supervisor_;
  pid_t service_ = 0;
};

// Builds the exact expected reply. The doubled braces are fmt's escapes, and the version fields,
// when wanted, stand between the state and the byte counts.
std::string reply(std::string_view id, std::string_view state, bool version = false) {
  return fmt::format(
      R"({{"schema_version":1,"request_id":"{}","ok":true,"state":"{}",{}"downloaded_bytes":0,"total_bytes":0}})",
      id, state, version ? R"("service_version":"0.5.40","ipc_schema_version":1,)" : "");
}

TEST_F(UpdateFloodTest, PrepareAndCancelAsFastAsAClientCanSendThem) {
  ASSERT_EQ(update("v", UpdateIpcCommand::version), reply("v", "idle", true));
  const Usage idle = usage_of(service_);
  ASSERT_GT(idle.threads, 0) << "the service's threads cannot be read";

  // One check on its own: its connection is closed soon after the cancel.
  ASSERT_EQ(update("p", UpdateIpcCommand::prepare), reply("p", "checking"));
  // The cancel must wait for this: cancelled before it connected, the check would have no
  // connection whose closing could be timed.
  ASSERT_TRUE(wait_until([&] { return connections().first == 1; }, 30s))
      << "the check did not reach the channel";
  ASSERT_EQ(update("c", UpdateIpcCommand::cancel), reply("c", "cancelled"));
  const auto cancelled = std::chrono::steady_clock::now();
  // Two limits tell the failures apart: a close after 4 s passes the first and fails the second,
  // while one that does not come within 10 s fails both.
  EXPECT_TRUE(wait_until([&] { return connections().second == 1; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s)
      << "the cancelled check's connection stayed open";

  Usage most = idle;
  int inexact = 0;
  for (int i = 0; i < kPairs; ++i) {
    // A mismatch adds 1 and the flood goes on, so one bad reply does not cut the load short. Every
    // prepare after the first pair must also leave the cancelled state at once.
    inexact += update("p", UpdateIpcCommand::prepare) != reply("p", "checking");
    inexact += update("c", UpdateIpcCommand::cancel) != reply("c", "cancelled");
    if (i % 10 == 0) {
      const Usage now = usage_of(service_);
      most = {std::max(most.threads, now.threads), std::max(most.descriptors, now.descriptors)};
    }
  }
  // Taken with no pause after the last cancel, so cleanup that lags behind the flood counts
  // against the limits.
  const Usage after = usage_of(service_);
  std::cout << fmt::format(
                   "threads idle {} most {} after {}; descriptors idle {} most {} after {}; "
                   "channel connections {}",
                   idle.threads, most.threads, after.threads, idle.descriptors, most.descriptors,
                   after.descriptors, connections().first)
            << std::endl;
  EXPECT_EQ(inexact, 0) << "replies that were not the current state";
  EXPECT_LE(after.threads, idle.threads + kMoreThreads);
  EXPECT_LE(after.descriptors, idle.descriptors + kMoreDescriptors);
  EXPECT_LE(most.threads, idle.threads + kMoreThreads);
  EXPECT_LE(most.descriptors, idle.descriptors + kMoreDescriptors);
  // The state is still that of the last cancel, which shows that no late result of a cancelled
  // check has overwritten it.
  EXPECT_EQ(update("v", UpdateIpcCommand::version), reply("v", "cancelled", true));
  // Nothing is left behind: every connection the checks made is closed.
  EXPECT_TRUE(wait_until(
      [&] {
        // No fixed number of connections is expected; what counts is that opened and closed agree
        // within 5 s.
        const auto [open, closed] = connections();
        return open == closed;
      },
      5s));
}

}  // namespace
}  // namespace tessaryn::testing
