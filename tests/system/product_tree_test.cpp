// tessaryn-vpn-service started from a product tree laid out by
// scripts/install-product with the doubles: start-up verifies the installed
// artifacts and prepares the trusted renderer, a user-local connect travels
// the whole road (pipe, handler, network context, the renderer double in its
// confined job, the engine double started as sing-box), and a broken tree
// ends the start with the check's text.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "json/reader.h"
#include "launcher/relaunch.h"
#include "local_pipe/pipe_client.h"
#include "service/named_pipe.h"
#include "socks_flow.h"
#include "sshd_peer.h"
#include "system_test_support.h"
#include "temporary_machine.h"
#include "test_files.h"
#include "test_processes.h"

namespace tessaryn::service {
namespace {

using ::tessaryn::testing::process_alive;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::environment_with;
using testing::has_default_route;
using testing::read_log;
using testing::report_summaries;

class ProductTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(machine_.root());
    fs::permissions(root_, fs::perms(0755));
    auto product = testing::install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
    ASSERT_EQ(product_, root_ / "opt/Tessaryn");
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(kServicePipeSocketName)};
    log_ = root_ / "var/lib/Tessaryn/logs/vpn-service.log";
  }

  std::unique_ptr<Child> start(std::vector<std::string> environment = {}) {
    environment.push_back(fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string()));
    return std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR,
                                 (product_ / "service/tessaryn-vpn-service.exe").string(),
                                 "--windows-service"},
        environment_with(environment));
  }

  Result<std::string> command(std::string_view id, std::string_view name,
                              std::string_view payload = "{}") {
    return send(fmt::format(
        R"({{"schema_version":3,"message_type":"request","request_id":"{}","command":"{}","payload":{}}})",
        id, name, payload));
  }
  // One message, as written, to the service pipe; its reply.
  Result<std::string> send(std::string_view text) {
    auto pipe = TRY(open_local_service_pipe(pipe_));
    if (!pipe->write_message(testing::bytes_of(text))) return fail("write failed");
    return read_pipe_response_text(*pipe, kMaxReplyBytes, "test");
  }

  testing::TemporaryMachine machine_;
  fs::path root_;
  fs::path product_;
  platform::PipeAddress pipe_;
  fs::path log_;
};

TEST_F(ProductTreeTest, AUserLocalConnectRunsTheEngineUntilDisconnect) {
  if (!has_default_route())
    GTEST_SKIP() << "this machine has no default route to read a network context from";
  auto supervisor = start();
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(read_log(log_), "\n"));
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));

  // The renderer's folders are protected, and its work folder is empty.
  struct stat status {};
  ASSERT_EQ(::stat((product_ / "runtime/renderer").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  const fs::path work = root_ / "var/lib/Tessaryn/run/renderer";
  ASSERT_EQ(::stat(work.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  const fs::path engine_pid = root_ / "engine.pid";
  auto connected =
      command("c-1", "connect_user_local",
              R"({"origin":"user_local","transport":"naive","profile":{"host":"proxy.example",)"
              R"("port":443,"username":"user","password":"user secret",)"
              R"("renderer_double_engine_pid_file":")" +
                  engine_pid.string() + R"("},"local_policy":{}})");
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_NE(connected->find(R"("ok":true)"), std::string::npos) << *connected;
  EXPECT_NE(connected->find(R"("state":"connected")"), std::string::npos) << *connected;
  EXPECT_NE(connected->find(R"("active_transport":"naive")"), std::string::npos) << *connected;
  EXPECT_EQ(connected->find("user secret"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(work));

  pid_t pid = 0;
  std::ifstream(engine_pid) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_alive(pid));

  auto polled = command("s-1", "status");
  ASSERT_TRUE(polled.has_value()) << polled.error();
  for (std::string_view field :
       {R"("state":"connected")", R"("active_transport":"naive")", R"("traffic_available":true)",
        R"("rx_bytes":")", R"("tx_bytes":")", R"("traffic_session_id":")"})
    EXPECT_NE(polled->find(field), std::string::npos) << field << " in " << *polled;

  auto idle = command("d-1", "disconnect");
  ASSERT_TRUE(idle.has_value()) << idle.error();
  EXPECT_NE(idle->find(R"("ok":true,"data":{"kind":"status",)"), std::string::npos) << *idle;
  EXPECT_NE(idle->find(R"("state":"idle")"), std::string::npos) << *idle;
  EXPECT_EQ(idle->find("active_transport"), std::string::npos) << *idle;
  EXPECT_FALSE(process_alive(pid));

  supervisor->signal(SIGINT);
  EXPECT_EQ(supervisor->wait(), 0);
  auto log = read_log(log_);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "service stopped");
  for (const auto& line : log) EXPECT_EQ(line.find("user secret"), std::string::npos) << line;
}

// A Caskline connect on the installed tree: the renderer double renders an
// envelope for a real sshd, the service accepts it, adds this run's SOCKS
// credentials, starts the installed tunnel client and, once its listener is
// up, the engine double as sing-box; traffic then flows through the tunnel
// client's SOCKS5 listener to a local echo server.
TEST_F(ProductTreeTest, ACasklineConnectCarriesTrafficThroughTheTunnelClient) {
  if (!has_default_route())
    GTEST_SKIP() << "this machine has no default route to read a network context from";
  if (auto reason = testing::SshdPeer::unavailable()) GTEST_SKIP() << *reason;
  if (!fs::exists(product_ / "service/engines/caskline/tessaryn-caskline-client.exe"))
    GTEST_SKIP() << "the tunnel client is not part of this build";
  constexpr std::uint16_t kSocksPort = 31884;
  if (testing::port_accepts(kSocksPort))
    GTEST_SKIP() << "another program listens on the tunnel client's port " << kSocksPort;
  testing::SshdPeer sshd;
  fs::create_directories(root_ / "sshd");
  ASSERT_TRUE(sshd.prepare(root_ / "sshd"));
  ASSERT_TRUE(sshd.start()) << sshd.errors();
  testing::EchoServer echo;
  const fs::path sing_box_copy = root_ / "sing-box-copy.json";

  auto supervisor = start({"TESSARYN_ENGINE_DOUBLE_COPY_CONFIG=" + sing_box_copy.string()});
  ASSERT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"))
      << fmt::format("{}", fmt::join(read_log(log_), "\n"));
  ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  auto connected = command(
      "c-1", "connect_user_local",
      R"({"origin":"user_local","transport":"caskline","profile":{"host":"127.0.0.1","port":)" +
          std::to_string(sshd.port()) +
          R"(,"username":"root","auth":{"mode":"key","private_key":)" +
          testing::json_string(sshd.client_key()) +
          R"(},"tunnel_transport":{"mode":"direct","payload":"","use_tls":false,)"
          R"("tls_server_name":""}},"local_policy":{"dns":{"source":"profile","route":"vpn",)"
          R"("upstreams":[]},"split":{"enabled":false,"mode":"disallow","domains":[],)"
          R"("applications":[]},"lan_bypass":false}})");
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_NE(connected->find(R"("state":"connected")"), std::string::npos)
      << *connected << fmt::format("{}", fmt::join(read_log(log_), "\n"));
  EXPECT_NE(connected->find(R"("active_transport":"caskline")"), std::string::npos) << *connected;

  // One run folder: the configurations are gone once both processes run.
  std::vector<fs::path> runs;
  for (const auto& entry : fs::directory_iterator(root_ / "var/lib/Tessaryn/run"))
    if (entry.path().filename().string().starts_with("caskline-run-")) runs.push_back(entry.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(fs::exists(runs[0] / "helper.json"));
  EXPECT_FALSE(fs::exists(runs[0] / "sing-box.json"));

  // The tunnel client kept the server's key where the service's ProgramData
  // points it.
  EXPECT_TRUE(fs::exists(root_ / "var/lib/Tessaryn/trust/caskline-tofu-v1.json"));

  // sing-box was given the pair the tunnel client's listener demands.
  auto sing_box = json::parse_json(testing::read_file(sing_box_copy));
  ASSERT_TRUE(sing_box);
  const json::JsonValue& outbound = sing_box->find("outbounds")->as_array()[0];
  ASSERT_EQ(outbound.find("server_port")->as_number().as_u64(), kSocksPort);
  const std::string user(outbound.find("username")->as_string());
  const std::string password(outbound.find("password")->as_string());
  EXPECT_EQ(user.size(), 28u);
  EXPECT_EQ(password.size(), 64u);
  testing::SocksFlow flow = testing::socks5_connect(kSocksPort, user, password, echo.port());
  ASSERT_EQ(flow.failure, "");
  EXPECT_EQ(testing::exchange(flow.socket.get(), "through the tunnel", 18), "through the tunnel");
  flow.socket.reset();
  EXPECT_NE(testing::socks5_connect(kSocksPort, user, password + "x", echo.port()).failure, "");

  auto idle = command("d-1", "disconnect");
  ASSERT_TRUE(idle.has_value()) << idle.error();
  EXPECT_NE(idle->find(R"("state":"idle")"), std::string::npos) << *idle;
  EXPECT_FALSE(fs::exists(runs[0]));
  EXPECT_FALSE(testing::port_accepts(kSocksPort));

  supervisor->signal(SIGINT);
  EXPECT_EQ(supervisor->wait(), 0);
  for (const auto& line : read_log(log_)) EXPECT_EQ(line.find(password), std::string::npos) << line;
  sshd.stop();
}

TEST_F(ProductTreeTest, EachBrokenTreeEndsTheStartWithItsText) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {"a changed byte in the jar",
       [](const fs::path& product) {
         std::ofstream(product / "runtime/renderer/tessaryn-renderer.jar", std::ios::app) << "#";
       },
       "installed artifact hash rejected"},
      {"a symlinked runtime/renderer/jre",
       [](const fs::path& product) {
         fs::rename(product / "runtime/renderer/jre", product / "jre");
         fs::create_directory_symlink(product / "jre", product / "runtime/renderer/jre");
       },
       "installed artifact link rejected"},
      {"a manifest of 16385 bytes",
       [](const fs::path& product) {
         fs::resize_file(product / "runtime/renderer/artifact-manifest-v1.json", 16385);
       },
       "renderer artifact manifest size rejected"},
      {"an upper-case digest",
       [](const fs::path& product) {
         const fs::path manifest = product / "runtime/renderer/artifact-manifest-v1.json";
         std::string text;
         std::getline(std::ifstream(manifest), text);
         const auto at = text.find("\"client_runtime_sha256\":\"") + 25;
         for (std::size_t i = at; i < at + 64; ++i) text[i] = char(std::toupper(text[i]));
         std::ofstream(manifest, std::ios::trunc) << text;
       },
       "renderer artifact manifest is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto product = testing::install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    fs::remove(log_);
    c.spoil(product_);
    auto supervisor = start();
    EXPECT_EQ(supervisor->wait(), 0);
    EXPECT_EQ(report_summaries(supervisor->out()),
              (std::vector<std::string>{"START_PENDING hint=30000 win32=0 service=0 controls=0",
                                        "STOPPED hint=0 win32=1066 service=1 controls=0"}));
    const std::string display = std::string("runtime startup failed: ") + c.error;
    EXPECT_EQ(read_log(log_),
              (std::vector<std::string>{"service startup failed: " + display,
                                        "service terminated with error: " + display}));
  }
}

// The installed launcher (Client/Tessaryn.exe) with the javaw double as the
// desktop application, relaying to the real service of the product tree. The
// service checks the installed Java runtime at its start, so the double takes
// its place only while the launcher starts the application.
class InstalledLauncherTest : public ProductTreeTest {
 protected:
  static constexpr std::string_view kVersion =
      R"({"schema_version":3,"message_type":"request","request_id":"v-1","command":"version","payload":{}})";

  void SetUp() override {
    ProductTreeTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = product_ / "Client";
    installed_javaw_ = root_ / "javaw.installed";
    replies_ = root_ / "replies";
    fs::copy_file(javaw(), installed_javaw_);
    fs::create_directories(client_ / "app");
    std::ofstream(client_ / "app/desktop.jar") << "";
  }

  static std::string frame(std::string_view payload) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    return bytes + std::string(payload);
  }
  // A chunk of the double's script: these bytes written, then a reply read
  // when asked.
  static std::string raw(std::string_view bytes, bool read_reply) {
    return std::string(1, read_reply ? '\1' : '\0') + frame(bytes);
  }
  // A request frame the double waits to have answered.
  static std::string answered(std::string_view payload) { return raw(frame(payload), true); }

  // The launcher started on this script, with the double told these variables.
  std::unique_ptr<Child> launch(const std::string& script, std::vector<std::string> variables = {}) {
    const fs::path script_file = root_ / "script";
    fs::remove(replies_);
    std::ofstream(script_file, std::ios::binary | std::ios::trunc) << script;
    std::vector<std::string> environment;
    for (std::string& entry : environment_with({}))
      if (!entry.starts_with("DISPLAY=") && !entry.starts_with("LOCALAPPDATA="))
        environment.push_back(std::move(entry));
    environment.push_back(fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string()));
    environment.push_back(fmt::format("LOCALAPPDATA={}", (root_ / "local").string()));
    environment.push_back("JAVAW_DOUBLE_SCRIPT=" + script_file.string());
    environment.push_back("JAVAW_DOUBLE_REPLIES=" + replies_.string());
    environment.insert(environment.end(), variables.begin(), variables.end());
    replace_javaw(TESSARYN_JAVAW_DOUBLE);
    return std::make_unique<Child>(std::vector<std::string>{(client_ / "Tessaryn.exe").string()},
                                   environment);
  }

  std::string replies() const { return testing::read_file(replies_); }
  // Every error reply carries a correlation id of its own.
  static std::string without_correlation_ids(const std::string& text) {
    static const std::regex id("cor_[A-Za-z0-9_-]{22}");
    return std::regex_replace(text, id, "cor_");
  }

  std::unique_ptr<Child> start_service() {
    replace_javaw(installed_javaw_);
    auto supervisor = start();
    EXPECT_TRUE(supervisor->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(read_log(log_), "\n"));
    EXPECT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
    return supervisor;
  }
  void stop_service(Child& supervisor) {
    supervisor.signal(SIGINT);
    EXPECT_EQ(supervisor.wait(), 0);
  }

  fs::path javaw() const { return client_ / "runtime/bin/javaw.exe"; }
  // By a rename: the one in place may be running.
  void replace_javaw(const fs::path& program) {
    const fs::path copy = javaw().string() + ".new";
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::rename(copy, javaw());
  }

  fs::path client_;
  fs::path installed_javaw_;
  fs::path replies_;
};

// The application gets the very reply a direct request gets: for the version
// request, for a 1-byte request the service cannot read, and for a version
// request padded with blanks to the largest frame of 1048576 bytes.
TEST_F(InstalledLauncherTest, RelaysRequestsOfEverySizeToTheService) {
  auto supervisor = start_service();
  std::string largest(kVersion);
  largest.resize(1048576, ' ');
  auto launcher = launch(answered(kVersion) + answered("x") + answered(largest));
  EXPECT_EQ(launcher->wait(), 0) << fmt::format("{}", fmt::join(launcher->err(), "\n"));

  auto version = send(kVersion);
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_NE(version->find(R"("ok":true)"), std::string::npos) << *version;
  auto unreadable = send("x");
  ASSERT_TRUE(unreadable.has_value()) << unreadable.error();
  EXPECT_NE(unreadable->find(R"("ok":false)"), std::string::npos) << *unreadable;
  EXPECT_EQ(without_correlation_ids(replies()),
            without_correlation_ids(frame(*version) + frame(*unreadable) + frame(*version)));
  stop_service(*supervisor);
}

// With no service the request gets the empty frame after the pipe's 3 s of
// retries; the next request, once the service runs, gets its reply.
TEST_F(InstalledLauncherTest, AnAbsentServiceGivesTheEmptyFrameThenTheNextRequestIsServed) {
  const fs::path gate = root_ / "gate";
  const auto began = std::chrono::steady_clock::now();
  auto launcher = launch(answered(kVersion) + answered(kVersion),
                         {"JAVAW_DOUBLE_GATE=" + gate.string()});
  while (replies().size() < 4 && std::chrono::steady_clock::now() - began < 20s)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
  EXPECT_EQ(replies(), std::string(4, '\0'));

  auto supervisor = start_service();
  std::ofstream(gate) << "";
  EXPECT_EQ(launcher->wait(), 0) << fmt::format("{}", fmt::join(launcher->err(), "\n"));
  auto version = send(kVersion);
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_EQ(replies(), std::string(4, '\0') + frame(*version));
  stop_service(*supervisor);
}

// The relaunch mode against the real service, which reports 0.5.40 on its
// update pipe: waiting for 0.5.41 goes on, and nothing is started, until the
// relaunching launcher is stopped.
TEST_F(InstalledLauncherTest, TheRelaunchWaitsForAVersionTheServiceDoesNotReport) {
  auto supervisor = start_service();
  const platform::PipeAddress update_pipe{pipe_.folder, std::string(ipc::kUpdatePipeSocketName)};
  // The update pipe is served from just after the service reports running;
  // a service that does not serve it fails the test.
  ASSERT_TRUE(testing::wait_for_socket(update_pipe.folder / update_pipe.name))
      << "the service does not serve the update pipe";
  auto reported = local_pipe::send_local_update_probe(update_pipe, "t-1", ipc::UpdateIpcCommand::version);
  ASSERT_TRUE(reported.has_value()) << reported.error();
  // The launcher reads the service's reply, so only the version keeps it waiting.
  auto read = launcher::read_update_ipc_response(*reported);
  ASSERT_TRUE(read.has_value()) << read.error() << " in " << *reported;
  ASSERT_EQ(read->service_version, "0.5.40");

  const fs::path program_files = root_ / "Program Files";
  const fs::path started = root_ / "started";
  fs::create_directories(program_files / "Tessaryn/Client");
  const fs::path script = program_files / "Tessaryn/Client/Tessaryn.exe";
  std::ofstream(script) << "#!/bin/sh\necho started >> '" << started.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  Child launcher({(client_ / "Tessaryn.exe").string(), "--relaunch-after-update", "0.5.41"},
                 environment_with({fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string()),
                                   "ProgramW6432=" + program_files.string()}));
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(fs::exists(started));
  // Still waiting: it has not ended on its own.
  launcher.signal(SIGKILL);
  EXPECT_EQ(launcher.wait(), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(started));
  stop_service(*supervisor);
}

}  // namespace
}  // namespace tessaryn::service
