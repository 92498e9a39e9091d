// The update pipe: the request checks and replies of handle_update_request,
// the install refusals, the VPN verdict, and the server loop on a real pipe.

#include "update/update_pipe.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_caller_inspector.h"
#include "pipe_client_as_nobody.h"
#include "platform/process_inspector.h"
#include "temporary_pipe_root.h"
#include "watched_inspector.h"

namespace tessaryn::update {
namespace {

using namespace std::chrono_literals;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// A channel that is never reached: the checks it would start fail at once,
// or, given `fail_after`, once that has come.
UpdatePipeContext unreachable_context(VpnStateProbe probe = {},
                                      std::shared_future<void> fail_after = {}) {
  auto channel = std::make_shared<ReleaseChannel>();
  channel->make_client =
      [fail_after = std::move(fail_after)](
          const platform::HttpsSettings&) -> Result<std::unique_ptr<platform::HttpsClient>> {
    if (fail_after.valid()) fail_after.wait();
    return fail("no network here");
  };
  if (!probe) probe = [](std::string_view) -> Result<std::string> { return fail("no pipe"); };
  return {channel, std::move(probe), {}, platform::make_process_inspector()};
}

std::string answer(const UpdateCoordinator& coordinator, std::string_view request,
                   const UpdatePipeContext& context, std::uint32_t pid = 77) {
  auto reply = handle_update_request(coordinator, request, pid, context);
  return reply ? ipc::encode_update_ipc_response(*reply) : "failed: " + reply.error();
}

// The reply to prepare "p" that started a check, and the status "s" once a
// check of the unreachable channel has ended.
constexpr std::string_view kStartedCheck =
    R"({"schema_version":1,"request_id":"p","ok":true,"state":"checking","downloaded_bytes":0,"total_bytes":0})";
constexpr std::string_view kUnreachable =
    R"({"schema_version":1,"request_id":"s","ok":false,"state":"error","downloaded_bytes":0,"total_bytes":0,"error_code":"channel_unreachable"})";

// The status once the state has left checking.
std::string settled_status(const UpdateCoordinator& coordinator, const UpdatePipeContext& context) {
  std::string status;
  for (int i = 0; i < 500; ++i) {
    status = answer(coordinator, R"([1,"s","status"])", context);
    if (status.find("checking") == std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

void set_state(const UpdateCoordinator& coordinator, UpdateState state) {
  ASSERT_TRUE(coordinator.with_state([&](UpdateCoordinatorState& s) {
    s.state = state;
    if (state == UpdateState::ready) {
      s.target_version = "0.5.41";
      s.staged = StagedUpdate{"0.5.41", "m", "j", "u", 9};
    }
  }));
}

TEST(HandleUpdateRequest, RequestChecksInOrder) {
  const auto context = unreachable_context();
  const UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  const std::string invalid =
      R"({"schema_version":1,"ok":false,"state":"idle","downloaded_bytes":0,"total_bytes":0,"error_code":"invalid_request"})";
  const std::string bad_id =
      R"({"schema_version":1,"ok":false,"state":"idle","downloaded_bytes":0,"total_bytes":0,"error_code":"invalid_request_id"})";
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {"", invalid},
      {R"({"schema_version":1,"request_id":"a","command":"status","x":1})", invalid},
      {R"({"schema_version":1,"request_id":"a","request_id":"a","command":"status"})", invalid},
      {R"({"schema_version":1,"request_id":"a","command":"Status"})", invalid},
      {R"({"schema_version":2,"request_id":"a:b","command":"status"})",
       R"({"schema_version":1,"request_id":"a:b","ok":false,"state":"idle","downloaded_bytes":0,"total_bytes":0,"error_code":"unsupported_schema"})"},
      {R"({"schema_version":1,"request_id":"a:b","command":"status"})", bad_id},
      {R"({"schema_version":1,"request_id":"","command":"status"})", bad_id},
      {R"({"schema_version":1,"request_id":")" + std::string(129, 'a') + R"(","command":"status"})",
       bad_id},
      {R"({"schema_version":1,"request_id":")" + std::string(128, 'a') + R"(","command":"status"})",
       R"({"schema_version":1,"request_id":")" + std::string(128, 'a') +
           R"(","ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":0})"},
      {R"([1,"v-1.A_z",{"version":null}])",
       R"({"schema_version":1,"request_id":"v-1.A_z","ok":true,"state":"idle","service_version":"0.5.40","ipc_schema_version":1,"downloaded_bytes":0,"total_bytes":0})"},
      {R"({"schema_version":1,"request_id":"i","command":"install"})",
       R"({"schema_version":1,"request_id":"i","ok":false,"state":"idle","downloaded_bytes":0,"total_bytes":0,"error_code":"update_not_ready"})"},
      {R"({"schema_version":1,"request_id":"c","command":"cancel"})",
       R"({"schema_version":1,"request_id":"c","ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":0})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(coordinator, c.request, context), c.reply) << c.request;
}

TEST(HandleUpdateRequest, StatusInErrorAndAPrepareThatEndsThere) {
  // The prepare answers the state as it is when the reply is made; a check
  // that fails at once could already have ended in "error" by then. This one
  // fails only once the prepare has been answered.
  std::promise<void> answered;
  const auto context = unreachable_context({}, answered.get_future().share());
  const UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  EXPECT_EQ(answer(coordinator, R"([1,"p","prepare"])", context), kStartedCheck);
  answered.set_value();
  EXPECT_EQ(settled_status(coordinator, context), kUnreachable);
  EXPECT_EQ(
      answer(coordinator, R"([1,"v","version"])", context),
      R"({"schema_version":1,"request_id":"v","ok":false,"state":"error","service_version":"0.5.40","ipc_schema_version":1,"downloaded_bytes":0,"total_bytes":0,"error_code":"channel_unreachable"})");
}

// A client that prepares and cancels in a loop gets the exact replies every
// time, while the checks run one at a time: the next waits until the
// cancelled one before it has ended, and of the waiting ones only the newest
// runs.
TEST(HandleUpdateRequest, PrepareAndCancelInALoopRunOneCheckAtATime) {
  struct Checks {
    std::mutex lock;
    int running = 0, most = 0, started = 0;
  };
  auto checks = std::make_shared<Checks>();
  std::promise<void> release;
  auto context = unreachable_context({}, release.get_future().share());
  auto channel = std::make_shared<ReleaseChannel>(*context.channel);
  channel->make_client = [checks, unreachable = context.channel->make_client](
                             const platform::HttpsSettings& settings) {
    {
      std::lock_guard lock(checks->lock);
      ++checks->started;
      checks->most = std::max(checks->most, ++checks->running);
    }
    auto client = unreachable(settings);  // waits for the release
    std::lock_guard lock(checks->lock);
    --checks->running;
    return client;
  };
  context.channel = channel;
  const UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(answer(coordinator, R"([1,"p","prepare"])", context), kStartedCheck);
    ASSERT_EQ(
        answer(coordinator, R"([1,"c","cancel"])", context),
        R"({"schema_version":1,"request_id":"c","ok":true,"state":"cancelled","downloaded_bytes":0,"total_bytes":0})");
  }
  EXPECT_EQ(answer(coordinator, R"([1,"p","prepare"])", context), kStartedCheck);
  release.set_value();
  EXPECT_EQ(settled_status(coordinator, context), kUnreachable);
  std::lock_guard lock(checks->lock);
  EXPECT_EQ(checks->most, 1);
  // The one running when the loop began, and the last one.
  EXPECT_LE(checks->started, 2);
}

TEST(HandleInstall, RefusalsBeforeAnythingStarts) {
  const std::string idle_reply =
      R"({"schema_version":3,"message_type":"response","request_id":"update-install-vpn-state","ok":true,"data":{"kind":"status","state":"idle"}})";
  const std::string connected_reply =
      R"({"schema_version":3,"message_type":"response","request_id":"update-install-vpn-state","ok":true,"data":{"kind":"status","state":"connected","active_transport":"naive"}})";
  auto probe_answering = [](std::string reply) -> VpnStateProbe {
    return [reply](std::string_view id) -> Result<std::string> {
      EXPECT_EQ(id, "update-install-vpn-state");
      return reply;
    };
  };
  const std::string install = R"({"schema_version":1,"request_id":"i","command":"install"})";
  for (UpdateState state :
       {UpdateState::idle, UpdateState::checking, UpdateState::downloading, UpdateState::up_to_date,
        UpdateState::cancelled, UpdateState::error, UpdateState::installing}) {
    const UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
    set_state(coordinator, state);
    const auto reply =
        answer(coordinator, install, unreachable_context(probe_answering(idle_reply)));
    EXPECT_NE(
        reply.find(R"("ok":false,"state":")" + std::string(ipc::write_update_state(state)) +
                   R"(","downloaded_bytes":0,"total_bytes":0,"error_code":"update_not_ready"})"),
        std::string::npos)
        << reply;
  }
  struct Case {
    VpnStateProbe probe;
    std::string code;
  } cases[] = {
      {{}, "vpn_state_unavailable"},
      {probe_answering(connected_reply), "vpn_active"},
      {probe_answering("{}"), "vpn_state_unavailable"},
  };
  for (const Case& c : cases) {
    const UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
    set_state(coordinator, UpdateState::ready);
    EXPECT_EQ(
        answer(coordinator, install, unreachable_context(c.probe)),
        R"({"schema_version":1,"request_id":"i","ok":false,"state":"ready","downloaded_bytes":0,"total_bytes":0,"error_code":")" +
            c.code + R"("})");
  }
  const UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  set_state(coordinator, UpdateState::ready);
  EXPECT_EQ(
      answer(coordinator, install, unreachable_context(probe_answering(idle_reply)), 0),
      R"({"schema_version":1,"request_id":"i","ok":false,"state":"ready","downloaded_bytes":0,"total_bytes":0,"error_code":"client_identity_unavailable"})");
  // A staged updater that cannot be started leaves the state in error.
  EXPECT_EQ(
      answer(coordinator, install, unreachable_context(probe_answering(idle_reply))),
      R"({"schema_version":1,"request_id":"i","ok":false,"state":"error","target_version":"0.5.41","downloaded_bytes":0,"total_bytes":0,"error_code":"updater_start_failed"})");
}

TEST(CheckVpnIdleForInstall, Verdicts) {
  auto reply = [](std::string_view head, std::string_view data) {
    return std::string(R"({"schema_version":3,"message_type":"response",)") + std::string(head) +
           R"(,"data":)" + std::string(data) + "}";
  };
  const std::string id = R"("request_id":"p","ok":true)";
  struct Case {
    std::string text;
    VpnVerdict verdict;
  } cases[] = {
      {reply(id, R"({"kind":"status","state":"idle"})"), VpnVerdict::idle},
      {reply(id, R"({"kind":"status","state":{"idle":null},"other":1})"), VpnVerdict::idle},
      {reply(id, R"({"kind":"status","state":"idle","active_member_id":null})"),
       VpnVerdict::active},
      {reply(id, R"({"kind":"status","state":"idle","active_connection_id":"c"})"),
       VpnVerdict::active},
      {reply(id, R"({"kind":"status","state":"disconnecting"})"), VpnVerdict::active},
      {reply(id, R"({"kind":"status","state":"error"})"), VpnVerdict::active},
      {reply(R"("request_id":"q","ok":true)", R"({"kind":"status","state":"idle"})"),
       VpnVerdict::undetermined},
      {reply(R"("request_id":"p","ok":false)", R"({"kind":"status","state":"idle"})"),
       VpnVerdict::undetermined},
      {reply(id, R"({"kind":"version","state":"idle"})"), VpnVerdict::undetermined},
      {reply(id, R"({"kind":"status"})"), VpnVerdict::undetermined},
      {reply(id, R"({"kind":"status","state":"busy"})"), VpnVerdict::undetermined},
      {reply(id, R"([1])"), VpnVerdict::undetermined},
      {"not json", VpnVerdict::undetermined},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_vpn_idle_for_install(c.text, "p"), c.verdict) << c.text;
}

// The update pipe gives the service's account and administrators the last
// step the access check gives an interactive user, with its verdicts: their
// process, opened by the client's id, is proven to be the client, or the
// caller is kept out silently, or, its proof having outlasted the time
// limit, ended as a silent caller is (the failure logged). A process that
// cannot be opened is kept out however late it is: it outlasted nothing.
TEST(ServeUpdatePipeClient, TheServiceAccountIsProvenAsTheAccessCheckProvesAUser) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    void (*change)(testing::Answers&);
    std::chrono::milliseconds limit;
    // What the connection ends in: the turn's failure ("" for none), and
    // whether the request was answered.
    std::string failure;
    bool answered;
    // Whether the proof was asked for (after the process was opened).
    bool proof;
  };
  const Case cases[] = {
      {"proven", [](testing::Answers&) {}, 3000ms, "", true, true},
      {"its id passed to another process", [](testing::Answers& a) { a.is_client = false; }, 3000ms,
       "", false, true},
      {"its proof outlasted the time limit", [](testing::Answers& a) { a.is_client = false; }, 0ms,
       "named pipe I/O timed out", false, true},
      {"its process cannot be opened", [](testing::Answers& a) { a.process_opens = false; }, 3000ms,
       "", false, false},
      {"its process cannot be opened, after the time limit",
       [](testing::Answers& a) { a.process_opens = false; }, 0ms, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Answers answers;
    c.change(answers);
    auto inspector = std::make_shared<testing::FakeInspector>(answers);
    UpdatePipeContext context = unreachable_context();
    context.inspector = inspector;
    const UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
    testing::TemporaryPipeRoot root("tessaryn-update-service.v1");
    auto server = platform::serve_pipe(root.address());
    ASSERT_TRUE(server.has_value()) << server.error().text();
    // The client (this process, the service's account) is queued before the
    // turn accepts it.
    auto client = platform::connect_pipe(root.address());
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_TRUE((*client)->write_message(bytes_of(R"([1,"v","version"])")).has_value());
    auto served = serve_update_pipe_client(**server, coordinator, context, c.limit);
    EXPECT_EQ(served ? ""s : served.error(), c.failure);
    auto reply = local_pipe::read_pipe_response_text(**client, 65536, "test");
    EXPECT_EQ(reply.has_value() && reply->find(R"("request_id":"v")") != std::string::npos,
              c.answered)
        << (reply ? *reply : reply.error());
    ASSERT_FALSE(inspector->log.empty());
    EXPECT_EQ(inspector->log.front(), "process");
    EXPECT_EQ(inspector->log.size(), c.proof ? 2u : 1u);
  }
}

// A pipe name the update pipe cannot take is logged with its cause (which
// file stood in the way, and why) on a line of its own, before the fixed
// failure line, which carries only the system's number.
TEST(RunUpdatePipeServer, APipeNameRefusedNamesItsCauseBeforeTheFailure) {
  testing::TemporaryPipeRoot root("tessaryn-update-service.v1");
  const platform::PipeAddress& pipe = root.address();
  const std::filesystem::path lock = pipe.folder / (pipe.name + ".lock");
  std::filesystem::create_directories(pipe.folder);
  std::ofstream(lock) << "";
  std::filesystem::permissions(lock, std::filesystem::perms(0644));

  std::mutex mutex;
  std::condition_variable logged;
  std::vector<std::string> log;
  std::atomic<bool> stop{false};
  UpdatePipeSettings settings;
  settings.address = pipe;
  settings.failed_turn_pause = 10ms;
  settings.log = [&](std::string_view line) {
    std::lock_guard hold(mutex);
    log.emplace_back(line);
    logged.notify_all();
  };
  const UpdateCoordinator coordinator = new_update_coordinator("0.5.40");
  const UpdatePipeContext context = unreachable_context();
  std::thread server([&] { run_update_pipe_server(stop, coordinator, context, settings); });
  {
    std::unique_lock hold(mutex);
    logged.wait_for(hold, 20s, [&] { return log.size() >= 2; });
  }
  stop = true;
  server.join();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "pipe name refused: failed to lock " + lock.string() +
                        ": other accounts may open the lock file (mode 0644)");
  EXPECT_EQ(log[1], "update ipc request failed: CreateNamedPipeW failed: 1");
}

class UpdatePipeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.address = pipe_root_.address();
    settings_.watchdog = 300ms;
    settings_.failed_turn_pause = 10ms;
    settings_.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    context_.inspector = inspector_;
    server_ =
        std::thread([this] { run_update_pipe_server(stop_, coordinator_, context_, settings_); });
  }
  void TearDown() override {
    stop_ = true;
    (void)local_pipe::send_local_update_probe(settings_.address, "wake",
                                              ipc::UpdateIpcCommand::status);
    server_.join();
    platform::set_peer_process_handles(true);
  }

  // Sends raw bytes; the reply, or the client's error.
  std::string exchange(std::string_view request) {
    std::unique_ptr<platform::PipeConnection> pipe;
    for (int i = 0; i < 200 && !pipe; ++i) {
      auto connected = platform::connect_pipe(settings_.address);
      if (connected)
        pipe = std::move(*connected);
      else
        std::this_thread::sleep_for(5ms);
    }
    if (!pipe) return "no pipe";
    if (!pipe->write_message(bytes_of(request))) return "write failed";
    auto reply = local_pipe::read_pipe_response_text(*pipe, 65536, "test");
    return reply ? *reply : reply.error();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  testing::TemporaryPipeRoot pipe_root_{"tessaryn-update-service.v1"};
  UpdateCoordinator coordinator_ = new_update_coordinator("0.5.40");
  std::shared_ptr<testing::WatchedInspector> inspector_ =
      std::make_shared<testing::WatchedInspector>();
  UpdatePipeContext context_ = unreachable_context();
  UpdatePipeSettings settings_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::thread server_;
};

TEST_F(UpdatePipeServer, SizeEncodingAndSilenceEndAConnectionWithoutAReply) {
  std::string request = R"({"schema_version":1,"request_id":"r","command":"status"})";
  request.resize(8192, ' ');
  EXPECT_EQ(
      exchange(request),
      R"({"schema_version":1,"request_id":"r","ok":true,"state":"idle","downloaded_bytes":0,"total_bytes":0})");
  request.push_back(' ');
  EXPECT_EQ(exchange(request).rfind("failed to read test response", 0), 0u);
  EXPECT_EQ(exchange("{\"\xFF\"}").rfind("failed to read test response", 0), 0u);

  auto silent = platform::connect_pipe(settings_.address);
  ASSERT_TRUE(silent.has_value());
  std::vector<std::byte> buffer(16);
  EXPECT_FALSE((*silent)->read(buffer).has_value());  // cut by the watchdog

  EXPECT_NE(exchange(R"([1,"after","status"])").find(R"("request_id":"after")"), std::string::npos);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "update ipc request failed: update ipc request exceeds maximum size",
                       "update ipc request failed: update ipc request is not utf-8: invalid utf-8 "
                       "sequence of 1 bytes from index 2",
                       "update ipc request failed: named pipe I/O timed out"}));
}

// The proof that a caller's process is the client counts against the time
// its request has to come in: one that outlasts it ends the connection as a
// silent caller's, and the next caller is served.
TEST_F(UpdatePipeServer, AProofThatOutlastsTheTimeLimitEndsTheConnection) {
  inspector_->outlast_deadlines = true;
  EXPECT_EQ(exchange(R"([1,"late","version"])").rfind("failed to read test response", 0), 0u);
  inspector_->outlast_deadlines = false;
  EXPECT_NE(exchange(R"([1,"after","version"])").find(R"("request_id":"after")"),
            std::string::npos);
  EXPECT_EQ(log(), std::vector<std::string>{"update ipc request failed: named pipe I/O timed out"});
}

// An account outside any logon session (the test itself runs as the
// service's account): its connection is closed before its request is read,
// its command changes nothing, and the next caller is served. The refusal is
// silent however long its checks took: no log line, no pause of a failed
// turn.
TEST_F(UpdatePipeServer, ACallerWithoutASessionGetsNothingAndChangesNothing) {
  if (!testing::PipeClientAsNobody::possible())
    GTEST_SKIP() << "needs root and setpriv to run a client as another account";
  EXPECT_NE(exchange(R"([1,"first","status"])").find(R"("state":"idle")"), std::string::npos);
  const struct Case {
    const char* request;
    // Its first questions outlast the connection's time limit.
    bool slow;
  } cases[] = {{R"([1,"p","prepare"])", false},
               {R"([1,"c","cancel"])", false},
               {R"([1,"v","version"])", false},
               {R"([1,"v","version"])", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request + std::string(c.slow ? ", slow" : ""));
    inspector_->slow_account = c.slow ? 65534 : UINT32_MAX;
    inspector_->slow_by = settings_.watchdog + 100ms;
    testing::PipeClientAsNobody nobody(pipe_root_, {.request = c.request});
    ASSERT_TRUE(nobody.started());
    EXPECT_EQ(nobody.next_line(), "connected\n");
    EXPECT_EQ(nobody.next_line(), "0\n");
    EXPECT_EQ(nobody.finish(), 0);
  }
  EXPECT_NE(exchange(R"([1,"after","status"])").find(R"("state":"idle")"), std::string::npos);
  EXPECT_EQ(log(), std::vector<std::string>{});
}

// Without a handle on the client process taken at connect time (Debian 12's
// kernel), proving that a process is the client means naming the
// connection's client end, a walk of every local socket on the machine, and
// looking through the process's descriptors: callers choose how many of
// each there are. A refused account holding many descriptors, socket pairs
// and connections is turned away before either, so it costs the pipe
// nothing, and an admitted caller's version is answered beside it.
TEST_F(UpdatePipeServer, ARefusedAccountIsTurnedAwayBeforeItsDescriptorsAreLookedThrough) {
  if (!testing::PipeClientAsNobody::possible())
    GTEST_SKIP() << "needs root and setpriv to run a client as another account";
  platform::set_peer_process_handles(false);
  const std::uint64_t lookups = platform::client_end_lookups();
  EXPECT_NE(exchange(R"([1,"first","status"])").find(R"("state":"idle")"), std::string::npos);
  testing::PipeClientAsNobody nobody(pipe_root_, {.request = R"([1,"v","version"])",
                                                  .descriptors = 2000,
                                                  .socket_pairs = 2000,
                                                  .connections = 20});
  ASSERT_TRUE(nobody.started());
  EXPECT_EQ(nobody.next_line(), "connected\n");
  EXPECT_NE(exchange(R"([1,"root","version"])").find(R"("service_version":"0.5.40")"),
            std::string::npos);
  EXPECT_EQ(nobody.next_line(), "0\n");  // every connection closed without a reply
  EXPECT_EQ(nobody.finish(), 0);
  EXPECT_EQ(inspector_->proofs_of(65534), 0);
  EXPECT_EQ(inspector_->proofs_of(std::uint32_t(::geteuid())), 2);
  // The client ends named: root's two, none of nobody's.
  EXPECT_EQ(platform::client_end_lookups() - lookups, 2u);
  EXPECT_EQ(log(), std::vector<std::string>{});
}

// An account the access list keeps out can still fill the queue of
// connections the pipe has yet to accept (64), and keep it full: each place
// the pipe makes by taking one is taken again at once. The update client
// waits for room in the queue (a short while), so an admitted caller's
// version is answered every time; one that did not wait failed at once, as
// if the pipe were busy. The kept-out account's checks are made slow (each
// refusal costs an accept and those checks), so that the queue stays full.
TEST_F(UpdatePipeServer, AnAdmittedCallerIsAnsweredWhileAKeptOutAccountKeepsTheQueueFull) {
  if (!testing::PipeClientAsNobody::possible())
    GTEST_SKIP() << "needs root and setpriv to run a client as another account";
  EXPECT_NE(exchange(R"([1,"first","status"])").find(R"("state":"idle")"), std::string::npos);
  inspector_->slow_account = 65534;
  inspector_->slow_by = 3ms;
  testing::PipeClientAsNobody nobody(pipe_root_,
                                     {.request = R"([1,"v","version"])", .flood = true});
  ASSERT_TRUE(nobody.flooding());
  // The asks go at once: each then waits behind the queue's 64 refusals.
  constexpr int kAsks = 10;
  std::vector<std::future<Result<std::string>>> asks;
  for (int ask = 0; ask < kAsks; ++ask) {
    asks.push_back(std::async(std::launch::async, [this, ask] {
      return local_pipe::send_local_update_probe(settings_.address, fmt::format("root-{}", ask),
                                                 ipc::UpdateIpcCommand::version);
    }));
  }
  int answered = 0;
  for (auto& ask : asks) {
    auto reply = ask.get();
    EXPECT_TRUE(reply.has_value()) << reply.error();
    if (reply && reply->find(R"("service_version":"0.5.40")") != std::string::npos) ++answered;
  }
  const auto flood = nobody.end_flood();
  EXPECT_EQ(answered, kAsks);
  EXPECT_EQ(log(), std::vector<std::string>{});
  // More than 64 kept waiting, more made as they were turned away, and
  // none of them read or answered.
  EXPECT_EQ(flood.status, 0);
  EXPECT_GT(flood.queued, 64);
  EXPECT_GT(flood.made, flood.queued);
  EXPECT_EQ(flood.got, 0);
}

}  // namespace
}  // namespace tessaryn::update
