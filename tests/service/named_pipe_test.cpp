#include "service/named_pipe.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipe_client_as_nobody.h"
#include "temporary_pipe_root.h"
#include "watched_inspector.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Answers with the verdict and the request, or with a reply of a set size.
class FakeHandler final : public RequestHandler {
 public:
  Result<std::string> handle(std::string_view request, CallerVerdict verdict) override {
    ++handled;
    if (reply_size) return std::string(*reply_size, 'r');
    return fmt::format("verdict={} request={}", int(verdict), request.substr(0, 200));
  }
  Result<std::string> reject(std::string_view code, std::string_view message) override {
    return fmt::format("rejected {} {}", code, message);
  }
  int handled = 0;
  std::optional<std::size_t> reply_size;
};

class IpcPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { inspector_ = platform::make_process_inspector(); }
  void TearDown() override { endpoint_.close(); }

  Result<void> serve_one() {
    IpcTurn turn{endpoint_, handler_, *inspector_, check_, watchdog_};
    return serve_ipc_connection(turn);
  }

  // Sends one request from another thread and gives its reply (or read error).
  std::future<Result<std::string>> send(std::string request, bool read_reply = true) {
    return std::async(std::launch::async,
                      [this, request = std::move(request), read_reply]() -> Result<std::string> {
                        auto pipe = TRY(open_local_service_pipe(address_));
                        if (!pipe->write_message(bytes_of(request))) return fail("write");
                        if (!read_reply) {
                          std::this_thread::sleep_for(600ms);
                          return std::string();
                        }
                        return read_pipe_response_text(*pipe, 1 << 20, "test");
                      });
  }

  ::tessaryn::testing::TemporaryPipeRoot pipe_root_{std::string(kServicePipeSocketName)};
  const platform::PipeAddress& address_ = pipe_root_.address();
  IpcPipeEndpoint endpoint_{platform::PipeAddress{}};
  FakeHandler handler_;
  std::unique_ptr<platform::ProcessInspector> inspector_;
  // Generous, so that a loaded machine never cuts a client that does its part.
  std::chrono::milliseconds watchdog_ = 5000ms;
  CallerExecutableCheck check_ = [](std::string_view, int) -> Result<void> { return fail("no"); };
};

TEST_F(IpcPipeTest, OneRequestOneReplyAndTheCallerVerdict) {
  endpoint_ = IpcPipeEndpoint(address_);
  ASSERT_TRUE(endpoint_.server().has_value());
  auto reply = send(R"({"command":"version"})");
  ASSERT_TRUE(serve_one().has_value());
  // The test runs as the service account, accepted whatever its session.
  EXPECT_EQ(reply.get(), R"(verdict=0 request={"command":"version"})");

  auto empty = send("");
  ASSERT_TRUE(serve_one().has_value());
  EXPECT_EQ(empty.get(), "verdict=0 request=");
}

TEST_F(IpcPipeTest, RequestSizeLimitAndEncodingCheck) {
  endpoint_ = IpcPipeEndpoint(address_);
  ASSERT_TRUE(endpoint_.server().has_value());
  struct Case {
    std::string request;
    std::string reply_prefix;
  } cases[] = {
      {std::string(kMaxRequestBytes, 'a'), "verdict=0 request=aaaa"},
      {std::string(kMaxRequestBytes + 1, 'a'),
       "rejected IPC_REQUEST_TOO_LARGE VPN service request is too large"},
      // Far more than the pipe holds: the client is still writing when the
      // limit is passed, and is answered all the same.
      {std::string(4 * kMaxRequestBytes, 'a'),
       "rejected IPC_REQUEST_TOO_LARGE VPN service request is too large"},
      {"{\"a\":\"\xC3\x28\"}",
       "rejected IPC_INVALID_COMMAND VPN service request encoding is invalid"},
      {"caf\xC3\xA9", "verdict=0 request=caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.size());
    auto reply = send(c.request);
    ASSERT_TRUE(serve_one().has_value());
    auto text = reply.get();
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_TRUE(text->starts_with(c.reply_prefix)) << text->substr(0, 80);
  }
  EXPECT_EQ(handler_.handled, 2);
}

TEST_F(IpcPipeTest, ReplySizeLimit) {
  endpoint_ = IpcPipeEndpoint(address_);
  ASSERT_TRUE(endpoint_.server().has_value());
  handler_.reply_size = kMaxReplyBytes;
  auto whole = send("{}");
  ASSERT_TRUE(serve_one().has_value());
  EXPECT_EQ(whole.get()->size(), kMaxReplyBytes);

  handler_.reply_size = kMaxReplyBytes + 1;
  auto none = send("{}");
  auto served = serve_one();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "IPC v3 response exceeds maximum size");
  auto reply = none.get();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "failed to read test response: os error 32");
}

TEST_F(IpcPipeTest, TheWatchdogCutsASilentClientButNotOneThatNeverReads) {
  watchdog_ = 200ms;
  endpoint_ = IpcPipeEndpoint(address_);
  ASSERT_TRUE(endpoint_.server().has_value());
  auto silent = std::async(std::launch::async, [this] {
    auto pipe = open_local_service_pipe(address_);
    std::this_thread::sleep_for(600ms);
    return pipe.has_value();
  });
  auto served = serve_one();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "named pipe I/O timed out");
  EXPECT_TRUE(silent.get());

  // A client that never reads its reply does not hold the turn: the reply
  // is safe for it once written.
  handler_.reply_size = 60000;
  auto deaf = send("{}", /*read_reply=*/false);
  served = serve_one();
  EXPECT_TRUE(served.has_value()) << served.error();
  deaf.get();

  // Turn after turn, the one watchdog keeps cutting silent clients.
  for (int i = 0; i < 2; ++i) {
    auto mute = std::async(std::launch::async, [this] {
      auto pipe = open_local_service_pipe(address_);
      std::this_thread::sleep_for(400ms);
      return pipe.has_value();
    });
    served = serve_one();
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(served.error(), "named pipe I/O timed out");
    EXPECT_TRUE(mute.get());
  }

  // The next client is served as usual.
  watchdog_ = 5000ms;
  handler_.reply_size.reset();
  auto next = send("{}");
  ASSERT_TRUE(serve_one().has_value());
  EXPECT_EQ(next.get(), "verdict=0 request={}");
}

// The proof that a caller's process is the client counts against the time
// its request has to come in: a caller whose proof outlasts it (one holding
// more descriptors than can be looked through in time) is cut as a silent
// one, even with its request sent.
TEST_F(IpcPipeTest, AProofThatOutlastsTheWatchdogEndsTheTurn) {
  watchdog_ = 200ms;
  auto watched = std::make_unique<::tessaryn::testing::WatchedInspector>();
  watched->outlast_deadlines = true;
  inspector_ = std::move(watched);
  endpoint_ = IpcPipeEndpoint(address_);
  ASSERT_TRUE(endpoint_.server().has_value());
  auto reply = send("{}");
  auto served = serve_one();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "named pipe I/O timed out");
  EXPECT_FALSE(reply.get().has_value());
  EXPECT_EQ(handler_.handled, 0);
}

// The pipe's access list keeps out an account that is neither the
// service's, nor an administrator, nor in a logon session: its connections,
// silent or not, are closed unread and unanswered, each turn ending at once
// without a failure (no log line, no pause), so root's status, queued behind
// them, is answered at once. On Windows such an account cannot open the pipe.
TEST_F(IpcPipeTest, AnAccountTheAccessListKeepsOutIsClosedUnreadAndUnanswered) {
  if (!::tessaryn::testing::PipeClientAsNobody::possible())
    GTEST_SKIP() << "needs root and setpriv to run a client as another account";
  endpoint_ = IpcPipeEndpoint(address_);
  ASSERT_TRUE(endpoint_.server().has_value());
  constexpr int kSilent = 3;
  ::tessaryn::testing::PipeClientAsNobody nobody(
      pipe_root_,
      {.request = R"({"command":"version"})", .connections = kSilent + 1, .silent = kSilent});
  ASSERT_TRUE(nobody.started());
  ASSERT_EQ(nobody.next_line(), "connected\n");
  auto status = send(R"({"command":"status"})");
  // Every turn is served, whatever it gives: a client left queued would wait
  // for ever.
  for (int turn = 0; turn < kSilent + 2; ++turn) {
    auto served = serve_one();
    EXPECT_TRUE(served.has_value()) << "turn " << turn << ": " << served.error();
  }
  EXPECT_EQ(status.get(), R"(verdict=0 request={"command":"status"})");
  EXPECT_EQ(nobody.next_line(), "0\n");
  EXPECT_EQ(nobody.finish(), 0);
  EXPECT_EQ(handler_.handled, 1);
}

// An account the access list keeps out can still fill the queue of
// connections the pipe has yet to accept (64), and keep it full: each one
// the pipe turns away it makes again at once. A client waits for room in the
// queue, within the time it gives its open, so an admitted caller is
// answered every time; one that only tried again every 25 ms found the
// queue full each time, and failed as if the pipe were busy. The kept-out
// account's checks are made slow (each refusal costs an accept and those
// checks), so that its reconnects keep up and the queue stays full.
TEST_F(IpcPipeTest, AnAdmittedCallerIsAnsweredWhileAKeptOutAccountKeepsTheQueueFull) {
  if (!::tessaryn::testing::PipeClientAsNobody::possible())
    GTEST_SKIP() << "needs root and setpriv to run a client as another account";
  auto watched = std::make_unique<::tessaryn::testing::WatchedInspector>();
  watched->slow_account = 65534;
  watched->slow_by = 3ms;
  inspector_ = std::move(watched);
  platform::PipeServerStop stop;
  endpoint_ = IpcPipeEndpoint(address_, &stop);
  ASSERT_TRUE(endpoint_.server().has_value());
  std::atomic<int> failed_turns{0};
  std::thread serving([&] {
    while (!stop.stopped())
      if (!serve_one()) ++failed_turns;
  });
  ::tessaryn::testing::PipeClientAsNobody nobody(
      pipe_root_, {.request = R"({"command":"version"})", .flood = true});
  const bool flooding = nobody.flooding();
  // The asks go at once: each then waits behind the queue's 64 refusals.
  constexpr int kAsks = 10;
  std::vector<std::future<Result<std::string>>> asks;
  for (int ask = 0; ask < kAsks && flooding; ++ask) {
    asks.push_back(std::async(std::launch::async, [this]() -> Result<std::string> {
      auto pipe = TRY(open_local_service_pipe(address_, {watchdog_, 500ms, 25ms}));
      if (!pipe->write_message(bytes_of(R"({"command":"status"})"))) return fail("write");
      return read_pipe_response_text(*pipe, 65536, "test");
    }));
  }
  int answered = 0;
  for (auto& ask : asks) {
    auto reply = ask.get();
    EXPECT_EQ(reply, R"(verdict=0 request={"command":"status"})");
    if (reply) ++answered;
  }
  const auto flood = nobody.end_flood();
  stop.stop();
  serving.join();
  EXPECT_EQ(answered, kAsks);
  EXPECT_EQ(handler_.handled, kAsks);
  EXPECT_EQ(failed_turns.load(), 0);
  // More than 64 kept waiting, more made as they were turned away, and
  // none of them read or answered.
  EXPECT_EQ(flood.status, 0);
  EXPECT_GT(flood.queued, 64);
  EXPECT_GT(flood.made, flood.queued);
  EXPECT_EQ(flood.got, 0);
}

TEST_F(IpcPipeTest, TheProbeWaitsForTheServerAndSendsTheStatusRequest) {
  PipeTimings quick{200ms, 3000ms, 25ms};
  auto probe = std::async(std::launch::async, [&] {
    return probe_local_ipc_status(address_, "service-health-probe", quick);
  });
  std::this_thread::sleep_for(100ms);
  endpoint_ = IpcPipeEndpoint(address_);
  ASSERT_TRUE(serve_one().has_value());
  EXPECT_EQ(probe.get(),
            R"(verdict=0 request={"command":"status","message_type":"request","payload":{},)"
            R"("request_id":"service-health-probe","schema_version":3})");

  endpoint_.close();
  auto late = probe_local_ipc_status(address_, "x", {200ms, 100ms, 25ms});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().starts_with("failed to open local service pipe: ")) << late.error();
}

}  // namespace
}  // namespace tessaryn::service
