// The connection runtime's part of a user-local connect, on real processes:
// the network context, a render through the renderer double in its confined
// job, the rendered configuration started on the engine double as sing-box,
// status with traffic, and the stop that ends the engine.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "engine_test_support.h"
#include "fake_network_inventory.h"
#include "json/reader.h"
#include "runtime/build_engine_runtime.h"
#include "runtime/connection_state.h"
#include "runtime/engine_executables.h"
#include "runtime/network_context.h"
#include "runtime/rendered_config_acceptance.h"
#include "runtime/traffic_meter.h"
#include "runtime/trusted_renderer.h"
#include "test_processes.h"

namespace tessaryn::runtime {
namespace {

using ::tessaryn::testing::process_alive;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives one connection from network context to stopped engine, with doubles in place of the
// renderer and sing-box. The fake inventory feeds both the context provider and the traffic meter,
// so changing its table moves the counters the status reports. The renderer's output goes straight
// into the connection state, which starts the engine. A pid file named in the profile lets the
// test watch the engine process from outside. The environment supplies numbered correlation ids,
// keeps service log lines in memory and drops diagnostics.
class RecordingEnvironment final : public ConnectionEnvironment {
 public:
  std::string new_correlation_id() override {
    return "cor_AAAAAAAAAAAAAAAAAAAAA" + std::to_string(++ids_);
  }
  void append_service_log(std::string_view message) override { log.emplace_back(message); }
  void record_process_diagnostic(EngineKind, bool) override {}
  void record_failure_diagnostic(EngineKind, DiagnosticPhase, std::string_view) override {}
  std::vector<std::string> log;

 private:
  int ids_ = 0;
};

TEST(UserLocalRoad, RenderedNaiveProfileRunsOnTheEngineAndStops) {
  ::signal(SIGPIPE, SIG_IGN);
  // Declared first, so it is destroyed after the objects below that work inside it.
  testing::TempFolder folder;
  // Resolved once, so that paths built on root hold no symbolic link.
  const fs::path root = fs::canonical(folder.path());
  testing::ScopedVariable sing_box(kSingBoxExeVariable, TESSARYN_ENGINE_DOUBLE);
  testing::TestProtectedFiles files(root);

  testing::FakeNetworkInventory inventory;
  inventory.best = 7;
  platform::Adapter adapter;
  adapter.if_index = 7;
  adapter.oper_status = platform::OperStatus::kUp;
  adapter.friendly_name = u"eth0";
  inventory.inventory = std::vector<platform::Adapter>{adapter};
  // The starting octet counts, 1000 received and 2000 sent, which the later table is measured
  // against.
  inventory.table = std::vector<platform::InterfaceRow>{{7, platform::OperStatus::kUp, 1000, 2000}};

  // The renderer as start-up prepares it, on the double.
  fs::create_directories(root / "run/renderer");
  // The jar is a one-line text file here, enough to satisfy the path and to carry the mode.
  std::ofstream(root / "tessaryn-renderer.jar") << "mode=render\n";
  TrustedRenderer renderer;
  renderer.java_executable = TESSARYN_RENDERER_DOUBLE;
  renderer.renderer_jar = root / "tessaryn-renderer.jar";
  renderer.work_folder = root / "run/renderer";
  renderer.environment = {{"SystemRoot", "/w"}, {"WINDIR", "/w"}};
  renderer.accept = accept_rendered_config;

  NoEngineDiagnostics diagnostics;
  RecordingEnvironment environment;
  // Declared after files, diagnostics and environment, so it is destroyed before them.
  ConnectionState state(
      build_engine_runtime_set(
          files, diagnostics,
          std::make_unique<MissingEngineRuntime>("no caskline here", EngineKind::caskline),
          EngineTimings{.startup_wait = testing::kEngineDoubleStartWait, .kill_wait = 5000ms}),
      std::make_unique<InterfaceTrafficMeter>(
          std::make_unique<testing::InventoryHandle>(inventory)),
      environment);

  // collect, render, start: what the handler does.
  InventoryNetworkContext provider(std::make_unique<testing::InventoryHandle>(inventory));
  auto context = provider.collect();
  ASSERT_TRUE(context);
  const fs::path engine_pid = root / "engine.pid";
  RenderRequest request;
  request.correlation_id = "cor_AAAAAAAAAAAAAAAAAAAAAA";
  request.secret_payload.member_id = "mem_AAAAAAAAAAAAAAAAAAAAAA";
  request.secret_payload.transport = TransportKind::naive;
  // The extra member carries the pid file's path through the render to the engine double, which
  // gives the test a process id to follow.
  request.secret_payload.profile =
      json::parse_strict_json(R"({"host":"proxy.example","port":443,"username":"u",)"
                              R"("password":"p","renderer_double_engine_pid_file":")" +
                              engine_pid.string() + "\"}")
          .value();
  request.local_policy =
      json::parse_strict_json(R"({"dns":null,"lan_bypass":true,"split":null})").value();
  // The context is moved out here and must not be read afterwards.
  request.network_context = std::move(*context);
  auto rendered = renderer.render(request);
  ASSERT_TRUE(rendered) << int(rendered.error());
  ASSERT_EQ(rendered->engine, EngineKind::sing_box);
  // A false result means the engine started; otherwise the state's last error explains the
  // failure.
  ASSERT_FALSE(state.start_engine(rendered->engine, rendered->config.view(), std::nullopt))
      << (state.last_error() ? state.last_error()->message : "");

  // Changed only after the start, so the status shows the growth since then: 1500 - 1000 = 500
  // received and 2600 - 2000 = 600 sent.
  inventory.table = std::vector<platform::InterfaceRow>{{7, platform::OperStatus::kUp, 1500, 2600}};
  ConnectionStatus status = state.snapshot_connection_status();
  EXPECT_EQ(status.state, ServiceState::connected);
  EXPECT_EQ(status.engine, EngineKind::sing_box);
  EXPECT_TRUE(status.counters.traffic_available);
  EXPECT_EQ(status.counters.rx_bytes, 500u);
  EXPECT_EQ(status.counters.tx_bytes, 600u);
  EXPECT_TRUE(status.traffic_session_id.has_value());
  // The render must leave nothing in its work folder.
  EXPECT_TRUE(is_empty_work_folder(renderer.work_folder));

  const pid_t pid = testing::wait_for_pid_file(engine_pid);
  // Fatal, because probing a pid of zero or less would not ask about the engine.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_alive(pid));

  state.stop_active_engine();
  status = state.snapshot_connection_status();
  EXPECT_EQ(status.state, ServiceState::idle);
  EXPECT_FALSE(status.engine.has_value());
  EXPECT_FALSE(process_alive(pid));
  // Only the folder made by the test itself remains, so the stop left no run folder of the engine
  // behind.
  EXPECT_TRUE(files.run_folders() == std::vector<std::string>{"renderer"});
}

}  // namespace
}  // namespace tessaryn::runtime
