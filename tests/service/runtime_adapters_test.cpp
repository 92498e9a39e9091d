// The service's connection runtime as the handlers reach it: the real state
// machine, diagnostics store and network context over fake engines, meter and
// inventory, and the start-up without a trusted renderer.

#include "service/runtime_adapters.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "../runtime/engine_test_support.h"
#include "../runtime/fake_network_inventory.h"
#include "error_text.h"
#include "json/writer.h"
#include "runtime/caskline_composite_runtime.h"
#include "runtime/connection_environment.h"
#include "runtime/plugin_execution.h"
#include "runtime/target_only_registry.h"
#include "service/protocol_v3.h"
#include "service/replies.h"
#include "service/runtime_connection_state.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using tessaryn::testing::error_text;

// An engine that runs nothing: each call takes the next result its own queue holds, and succeeds
// once the queue is empty. A test therefore queues only the failures it wants.
class ScriptedEngines final : public runtime::EngineRuntime {
 public:
  std::deque<Result<void>> start_results, poll_results, stop_results;

  Result<void> start(runtime::EngineKind, std::string_view) override { return next(start_results); }
  Result<void> poll() override { return next(poll_results); }
  Result<void> stop() override { return next(stop_results); }

 private:
  // The front is copied out before pop_front destroys it. The empty check comes first because
  // front() on an empty deque is undefined.
  static Result<void> next(std::deque<Result<void>>& queue) {
    if (queue.empty()) return {};
    auto result = queue.front();
    queue.pop_front();
    return result;
  }
};

// A new session starts from zero bytes, while later samples and the final count give whatever the
// test last put in reading.
class SetMeter final : public runtime::TrafficMeter {
 public:
  runtime::TrafficCounters reading{0, 0, true};
  // Only the availability is taken over from reading, so a meter set as unavailable is so from the
  // start.
  runtime::TrafficCounters begin() override { return {0, 0, reading.traffic_available}; }
  runtime::TrafficCounters sample() override { return reading; }
  runtime::TrafficCounters finish() override { return reading; }
};

// The callback keeps a reference to log, so the vector must outlive the returned services and
// whatever they are handed to.
runtime::DiagnosticsServices services(std::vector<std::string>& log) {
  runtime::DiagnosticsServices s;
  s.append_service_log = [&log](std::string_view line) { log.emplace_back(line); };
  // No earlier log: nothing to rebuild.
  s.prepare_service_log_path = []() -> Result<fs::path> { return fail("no log here"); };
  return s;
}

// Wires the real parts together over the fakes. Members are built in the order they are declared
// and destroyed in reverse, so each one must stand below those it refers to.
class ProductRuntime : public ::testing::Test {
 protected:
  ProductRuntime()
      : files_(folder_.path()),
        diagnostics_(services(log_), platform::system_clock()),
        environment_(diagnostics_, [this](std::string_view line) { log_.emplace_back(line); }),
        runtime_(files_, diagnostics_, environment_, renderer_, [this] {
          // The factory makes its handles over the one inventory_ of the fixture, so a test can
          // still change that inventory after runtime_ has been built.
          return std::make_unique<runtime::testing::InventoryHandle>(inventory_);
        }) {
    auto engines = std::make_unique<ScriptedEngines>();
    auto meter = std::make_unique<SetMeter>();
    // The plain pointers are taken before the moves below empty the unique_ptrs. They own nothing
    // and serve only to script the fakes from a test.
    engines_ = engines.get();
    meter_ = meter.get();
    context_ = std::make_unique<ServiceContext>(
        runtime_,
        std::make_unique<RuntimeConnectionState>(std::make_unique<runtime::ConnectionState>(
            std::move(engines), std::move(meter), environment_)));
  }

  // Takes a request the whole way: envelope text, dispatcher, encoded reply. Command and payload
  // are inserted unescaped, so the payload must itself be valid JSON.
  std::string send(std::string_view command, std::string_view payload = "{}") {
    const std::string text = R"({"schema_version":3,"message_type":"request","request_id":"r",)"
                             R"("command":")" +
                             std::string(command) + R"(","payload":)" + std::string(payload) + "}";
    std::string out;
    // An EXPECT is needed here, as a fatal ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(encode_ipc_response(
        dispatch_ipc_request(text, CallerVerdict::kAccepted, *context_, "0.5.40"), out));
    return out;
  }
  // Finds the part anywhere in the reply, so callers include enough punctuation to be exact:
  // "events":[] with its closing bracket matches only an empty list.
  static bool holds(const std::string& reply, std::string_view part) {
    return reply.find(part) != std::string::npos;
  }

  // Reaches the connected state without a connect request, by starting the engine and filling in
  // the context by hand. A failed ASSERT leaves only this helper, and the calling test goes on.
  void start_naive() {
    ASSERT_TRUE(context_->connection_state->start_engine(ipc::EngineKind::sing_box, "{}", {}));
    context_->active_connection = ActiveConnection{};
    context_->active_transport = ipc::TransportKind::naive;
  }

  tessaryn::testing::TemporaryFolder folder_;
  runtime::testing::TestProtectedFiles files_;
  std::vector<std::string> log_;
  runtime::DiagnosticEventStore diagnostics_;
  runtime::ServiceConnectionEnvironment environment_;
  RendererNotInstalled renderer_;
  runtime::testing::FakeNetworkInventory inventory_;
  ServiceConnectionRuntime runtime_;
  ScriptedEngines* engines_ = nullptr;
  SetMeter* meter_ = nullptr;
  // Declared last and so destroyed first, while the runtime and the environment it was built over
  // still exist.
  std::unique_ptr<ServiceContext> context_;
};

// Follows one failure through its three outlets: the status reply, the event store and the service
// log.
TEST_F(ProductRuntime, TheEnginesEventsReachTheStoreTheLogAndTheExport) {
  EXPECT_TRUE(holds(send("diagnostic_events", R"({"after_sequence":0})"), R"("events":[],)"));

  start_naive();
  // The status request below polls the engine and so takes this one queued failure.
  engines_->poll_results.push_back(fail("engine process exited with code 1"));
  EXPECT_TRUE(holds(send("status"), R"("safe_error_code":"ENGINE_RUNTIME_FAILED")"));

  // The start and the failed poll, in the store and in the log.
  std::string events = send("diagnostic_events", R"({"after_sequence":0})");
  EXPECT_TRUE(holds(events, R"({"causes":["process_started"],"engine":"sing_box",)")) << events;
  // The start took sequence 1, so the failed poll is event 2.
  EXPECT_TRUE(holds(events, R"("phase":"poll","sequence":2,)")) << events;
  EXPECT_TRUE(holds(events, R"("last_sequence":2,"oldest_sequence":1)")) << events;
  // after_sequence is exclusive: asking from 2 when the last event is 2 gives nothing.
  EXPECT_TRUE(holds(send("diagnostic_events", R"({"after_sequence":2})"), R"("events":[])"));
  // This has to be fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(log_.empty());
  EXPECT_TRUE(log_.front().starts_with("runtime_diagnostic {\"sequence\":1,")) << log_.front();
}

TEST_F(ProductRuntime, CapabilitiesAreTheCompiledInPlugins) {
  // The expected text is built from the same registry, so a change of plugins does not break the
  // comparison.
  const std::string expected = json::to_compact_json(
      runtime::build_execution_capabilities(runtime::target_only_plugin_registry()));
  EXPECT_EQ(send("managed_target_execution_capabilities"),
            R"({"schema_version":3,"message_type":"response","request_id":"r","ok":true,"data":)"
            R"({"execution_capabilities":)" +
                expected + R"(,"kind":"managed_target_execution_capabilities"}})");
  // Without this check, two equally empty lists would satisfy the comparison above.
  EXPECT_NE(expected.find(R"("transport_id":"caskline")"), std::string::npos);
}

TEST_F(ProductRuntime, WithoutARendererStartupStillSweepsAndNoLauncherPasses) {
  // Only this folder has the name of an engine run; the sweep must remove it and leave keep-me
  // alone.
  fs::create_directories(files_.run_root() / "sing-box-run-4294967295-1");
  fs::create_directories(files_.run_root() / "keep-me");

  auto prepared = runtime_.prepare_trusted_renderer();
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(files_.run_folders(), std::vector<std::string>{"keep-me"});
  // No renderer: the connect handlers answer as with one unavailable.
  EXPECT_FALSE(prepared->renderer);
  ASSERT_TRUE(prepared->network_context);
  EXPECT_FALSE(runtime_.check_pipe_caller_executable(prepared->installation, "/usr/bin/true", -1));

  // The network context is read afresh from the inventory; the reason of a
  // failure is dropped, as the handlers answer every one alike.
  inventory_.best = fail("no route");
  // The network context was handed out before the inventory was made to fail, so a failure here
  // shows that collect() reads at the time of the call.
  auto collected = prepared->network_context->collect();
  ASSERT_FALSE(collected.has_value());
  EXPECT_EQ(collected.error(), RenderFailure::kRenderFailed);

  // A plain file under the name of a run folder is not swept away but fails the start-up. The
  // temporary stream closes at the end of this statement, so the file is there for the next call.
  std::ofstream(files_.run_root() / "caskline-run-4294967295-1") << "a file";
  EXPECT_EQ(error_text(runtime_.prepare_trusted_renderer()), "engine runtime entry type rejected");
}

TEST_F(ProductRuntime, TheEngineSetCarriesTheCasklineComposite) {
  runtime::testing::ScopedVariable no_client(runtime::kCasklineExeVariable, nullptr);
  const fs::path stale = files_.run_root() / "caskline-run-4294967295-1";
  fs::create_directories(stale);
  // The stale folder is checked before any start, which ties the sweep to this call.
  auto state = runtime_.build_engine_runtime();
  EXPECT_FALSE(fs::exists(stale)) << "the composite sweeps when it is made";
  ASSERT_FALSE(state->start_engine(ipc::EngineKind::caskline, "{}", std::nullopt));
  // Without a tunnel client found the start is refused before anything runs.
  EXPECT_EQ(state->last_error()->code, "ENGINE_START_FAILED");
  // The refused start must leave no run folder of its own behind.
  EXPECT_TRUE(fs::is_empty(files_.run_root()));
}

}  // namespace
}  // namespace tessaryn::service
