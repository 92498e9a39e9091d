// The Caskline composite with the real tunnel client against a real sshd on
// loopback (sing-box is still a double): the service's own protected run
// folders, readiness through the real probe, and a SOCKS5 flow through the
// client's listener and the SSH session to a local echo server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "json/reader.h"
#include "platform/unique_fd.h"
#include "runtime/build_engine_runtime.h"
#include "runtime/caskline_composite_runtime.h"
#include "runtime/connection_state.h"
#include "scoped_variable.h"
#include "service/engine_run_files.h"
#include "socks_flow.h"
#include "sshd_peer.h"
#include "temporary_machine.h"
#include "tessaryn_paths.h"
#include "test_files.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UniqueFd;

const fs::path kClient = TESSARYN_BINARY_DIR "/src/bin/tessaryn-caskline-client";
const fs::path kEngineDouble = TESSARYN_ENGINE_DOUBLE;

class NoTraffic final : public runtime::TrafficMeter {
 public:
  runtime::TrafficCounters begin() override { return {}; }
  runtime::TrafficCounters sample() override { return {}; }
  runtime::TrafficCounters finish() override { return {}; }
};

class QuietEnvironment final : public runtime::ConnectionEnvironment {
 public:
  std::string new_correlation_id() override { return "cor_AAAAAAAAAAAAAAAAAAAAAA"; }
  void append_service_log(std::string_view line) override { log.emplace_back(line); }
  void record_process_diagnostic(runtime::EngineKind, bool) override {}
  void record_failure_diagnostic(runtime::EngineKind, runtime::DiagnosticPhase,
                                 std::string_view) override {}
  std::vector<std::string> log;
};

class CasklineCompositeSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = SshdPeer::unavailable()) GTEST_SKIP() << *reason;
    machine_.install_icacls();
    peer_dir_ = machine_.root() / "sshd";
    fs::create_directories(peer_dir_);
    ASSERT_TRUE(sshd_.prepare(peer_dir_));
    ASSERT_TRUE(sshd_.start()) << sshd_.errors();
    socks_port_ = free_port();
  }
  void TearDown() override { sshd_.stop(); }

  std::string envelope() const {
    const std::string helper = sshd_.helper_config(
        sshd_.direct_transport(),
        R"({"listen_host":"127.0.0.1","listen_port":)" + std::to_string(socks_port_) + "}");
    const std::string sing_box =
        R"({"double_copy_config":)" + json_string(sing_box_copy().string()) +
        R"(,"outbounds":[{"tag":"caskline","type":"socks","server":"127.0.0.1","server_port":)" +
        std::to_string(socks_port_) + "}]}";
    return R"({"schema_version":1,"helper":)" + helper + R"(,"sing_box":)" + sing_box + "}";
  }
  fs::path sing_box_copy() const { return machine_.root() / "sing-box-copy.json"; }
  fs::path run_root() const { return machine_.root() / "var/lib/Tessaryn/run"; }

  TemporaryMachine machine_;
  ScopedVariable trust_store_{"TESSARYN_CASKLINE_TRUST_STORE",
                              (machine_.root() / "trust" / "caskline-tofu-v1.json").c_str()};
  fs::path peer_dir_;
  SshdPeer sshd_;
  std::uint16_t socks_port_ = 0;
  service::EngineRunFiles files_;
  runtime::NoEngineDiagnostics diagnostics_;
  runtime::CasklineTimings timings_{.readiness_limit = 15000ms,
                                    .probe_interval = 100ms,
                                    // sing-box's double must have read its configuration
                                    // before the settle delay ends and removes it, on a
                                    // loaded machine too
                                    .settle_delay = 2000ms,
                                    .kill_wait = 5000ms};
};

// The road of a connect once the configuration is accepted: the state
// machine starts the engine through the runtime set, which hands the
// envelope to the composite.
TEST_F(CasklineCompositeSystemTest,
       ConnectsAndCarriesTrafficThroughTheTunnelWithTheRunsCredentials) {
  EchoServer echo;
  auto composite = std::make_unique<runtime::CasklineCompositeRuntime>(
      kClient, kEngineDouble, files_, diagnostics_, timings_);
  const runtime::CasklineCompositeRuntime& caskline = *composite;
  QuietEnvironment environment;
  runtime::ConnectionState state(
      runtime::build_engine_runtime_set(files_, diagnostics_, std::move(composite)),
      std::make_unique<NoTraffic>(), environment);
  ASSERT_FALSE(state.start_engine(runtime::EngineKind::caskline, envelope(), std::nullopt))
      << state.last_error()->message;
  EXPECT_EQ(state.state(), ipc::ServiceState::connected);
  EXPECT_EQ(state.engine(), runtime::EngineKind::caskline);

  const fs::path folder = *caskline.run_directory();
  EXPECT_EQ(folder.parent_path(), run_root());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"helper-stderr.log", "helper-stdout.log",
                                          "sing-box-stderr.log", "sing-box-stdout.log"}))
      << "helper.json and sing-box.json are gone once read";
  EXPECT_EQ(read_file(folder / "helper-stdout.log"),
            "Caskline SOCKS5 ready on 127.0.0.1:" + std::to_string(socks_port_) + "\n");

  // The pair sing-box was given is the one the tunnel client read from
  // helper.json: its listener takes exactly these credentials.
  auto sing_box = json::parse_json(read_file(sing_box_copy()));
  ASSERT_TRUE(sing_box);
  const json::JsonValue& outbound = sing_box->find("outbounds")->as_array()[0];
  const std::string user(outbound.find("username")->as_string());
  const std::string password(outbound.find("password")->as_string());
  EXPECT_TRUE(user.starts_with("local_"));

  SocksFlow flow = socks5_connect(socks_port_, user, password, echo.port());
  ASSERT_EQ(flow.failure, "");
  EXPECT_EQ(exchange(flow.socket.get(), "through the tunnel", 18), "through the tunnel");
  flow.socket.reset();
  EXPECT_EQ(socks5_connect(socks_port_, user, password + "x", echo.port()).failure,
            "authentication refused");

  EXPECT_EQ(state.snapshot_connection_status().state, ipc::ServiceState::connected);
  state.stop_active_engine();
  EXPECT_EQ(state.state(), ipc::ServiceState::idle);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(port_accepts(socks_port_));
  EXPECT_TRUE(environment.log.empty());
}

TEST_F(CasklineCompositeSystemTest, SessionLossIsReportedByPoll) {
  runtime::CasklineCompositeRuntime composite(kClient, kEngineDouble, files_, diagnostics_,
                                              timings_);
  ASSERT_TRUE(composite.start(runtime::EngineKind::caskline, envelope()));
  sshd_.stop();
  Result<void> polled;
  for (int i = 0; i < 100 && (polled = composite.poll()); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(polled);
  // The tail may also carry the client's note about the readiness probe's
  // empty connection.
  EXPECT_TRUE(polled.error().starts_with("Caskline helper exited with exit code: 1; stderr_tail="))
      << polled.error();
  EXPECT_TRUE(polled.error().ends_with("tessaryn-caskline-client: SSH session closed\n"))
      << polled.error();
  EXPECT_TRUE(fs::is_empty(run_root()));
}

// The listener address is taken before the tunnel client binds it: the start
// fails on the client's own exit, and sing-box never runs.
TEST_F(CasklineCompositeSystemTest, SquattedListenerAddressFailsTheStart) {
  UniqueFd squatter = loopback_socket(socks_port_, true);
  ASSERT_TRUE(squatter);
  runtime::CasklineCompositeRuntime composite(kClient, kEngineDouble, files_, diagnostics_,
                                              timings_);
  auto started = composite.start(runtime::EngineKind::caskline, envelope());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with(
      "Caskline helper exited during startup with exit code: 1; stderr_tail="))
      << started.error();
  EXPECT_FALSE(fs::exists(sing_box_copy()));
  EXPECT_TRUE(fs::is_empty(run_root()));
}

}  // namespace
}  // namespace tessaryn::testing
