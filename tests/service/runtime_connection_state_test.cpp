// The request handlers over the connection runtime's own state machine.

#include "service/runtime_connection_state.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "fake_connection_runtime.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "service/protocol_v3.h"

namespace tessaryn::service {
namespace {

// Every start succeeds, so a start refused in these tests was refused by the layers above the
// engine. Polls and stops succeed too unless a failure is queued.
class ScriptedEngine final : public runtime::EngineRuntime {
 public:
  std::deque<Result<void>> polls, stops;
  Result<void> start(ipc::EngineKind, std::string_view) override { return ok(); }
  Result<void> poll() override { return next(polls); }
  Result<void> stop() override { return next(stops); }

 private:
  static Result<void> next(std::deque<Result<void>>& queue) {
    if (queue.empty()) return ok();
    auto result = queue.front();
    queue.pop_front();
    return result;
  }
};

// Counts 100 bytes received and 200 sent as soon as a session is sampled. The final count is the
// same, so these numbers must also appear after an error or a disconnect.
class FixedMeter final : public runtime::TrafficMeter {
 public:
  runtime::TrafficCounters begin() override { return {0, 0, true}; }
  runtime::TrafficCounters sample() override { return {100, 200, true}; }
  runtime::TrafficCounters finish() override { return {100, 200, true}; }
};

// Drops log lines and diagnostics, and numbers the correlation ids cor_1, cor_2 and so on, so that
// nothing random enters a test.
class QuietEnvironment final : public runtime::ConnectionEnvironment {
 public:
  std::string new_correlation_id() override { return "cor_" + std::to_string(++ids); }
  void append_service_log(std::string_view) override {}
  void record_process_diagnostic(ipc::EngineKind, bool) override {}
  void record_failure_diagnostic(ipc::EngineKind, ipc::DiagnosticPhase, std::string_view) override {
  }
  int ids = 0;
};

class OverTheRuntime : public ::testing::Test {
 protected:
  // The context starts without a connection state; the body fills it in once the engine's address
  // has been noted.
  OverTheRuntime() : context_(runtime_, nullptr) {
    auto engine = std::make_unique<ScriptedEngine>();
    // Must come before the move below, after which the local pointer is null.
    engine_ = engine.get();
    context_.connection_state =
        std::make_unique<RuntimeConnectionState>(std::make_unique<runtime::ConnectionState>(
            std::move(engine), std::make_unique<FixedMeter>(), environment_, clock_));
  }
  // Returns the reply as a structure, not as encoded text, so that data() can pick out its parts.
  ipc::IpcResponse send(std::string_view command) {
    return dispatch_ipc_request(
        R"({"schema_version":3,"message_type":"request","request_id":"r","command":")" +
            std::string(command) + R"(","payload":{}})",
        CallerVerdict::kAccepted, context_, "0.5.40");
  }
  // Starts the engine and then records the connection in the context, with no connect request
  // involved. The configuration text is the same in both places.
  void connect_user_local() {
    ASSERT_TRUE(context_.connection_state->start_engine(ipc::EngineKind::sing_box, "{\"c\":1}",
                                                        std::nullopt));
    context_.active_connection = ActiveConnection{crypto::SecretString("{\"c\":1}"),
                                                  ipc::EngineKind::sing_box,
                                                  {},
                                                  {},
                                                  ipc::TransportKind::naive};
    context_.active_transport = ipc::TransportKind::naive;
  }
  static std::string data(const ipc::IpcResponse& reply) {
    // The error is dereferenced only when there is no data, so a reply must carry one of the two.
    return reply.data ? json::to_compact_json(*reply.data) : reply.error->code;
  }

  testing::FakeConnectionRuntime runtime_;
  QuietEnvironment environment_;
  // The clock stands at 1700000000 seconds. The traffic session id is that start time in
  // nanoseconds, hence 1700000000000000000 in the replies below.
  platform::FakeClock clock_{platform::WallTime(std::chrono::seconds(1700000000))};
  ScriptedEngine* engine_ = nullptr;
  ServiceContext context_;
};

// Takes status through idle, connected and error. When idle there is no session id and traffic is
// unavailable; after the error the session id and the counts remain, but the active transport is
// gone.
TEST_F(OverTheRuntime, StatusFollowsTheEngine) {
  EXPECT_EQ(
      data(send("status")),
      R"({"kind":"status","rx_bytes":"0","state":"idle","traffic_available":false,"tx_bytes":"0"})");
  connect_user_local();
  EXPECT_EQ(
      data(send("status")),
      R"({"active_transport":"naive","kind":"status","rx_bytes":"100","state":"connected","traffic_available":true,"traffic_session_id":"1700000000000000000","tx_bytes":"200"})");
  engine_->polls.push_back(fail("engine exited"));
  EXPECT_EQ(
      data(send("status")),
      R"({"kind":"status","rx_bytes":"100","safe_error_code":"ENGINE_RUNTIME_FAILED","state":"error","traffic_available":true,"traffic_session_id":"1700000000000000000","tx_bytes":"200"})");
  // It was the status request that found the dead engine, and it cleared the recorded connection
  // as well.
  EXPECT_FALSE(context_.active_connection.has_value());
}

TEST_F(OverTheRuntime, DisconnectReportsAFailedStopAndThenRecovers) {
  connect_user_local();
  // Only one failure is queued: the first disconnect takes it, and the second finds the queue
  // empty and succeeds.
  engine_->stops.push_back(fail("cannot stop"));
  EXPECT_EQ(data(send("disconnect")), "ENGINE_STOP_FAILED");
  // The transport is forgotten even though the stop failed.
  EXPECT_FALSE(context_.active_transport.has_value());
  EXPECT_EQ(
      data(send("disconnect")),
      R"({"kind":"status","rx_bytes":"100","state":"idle","traffic_available":true,"traffic_session_id":"1700000000000000000","tx_bytes":"200"})");
}

TEST_F(OverTheRuntime, ARefusedStartIsReportedWithItsCode) {
  connect_user_local();
  // The engine from connect_user_local still runs, and the fake would accept this start too, so
  // the refusal is made above it.
  auto refused =
      context_.connection_state->start_engine(ipc::EngineKind::caskline, "{}", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "IPC_INVALID_COMMAND");
  // The refusal is also kept as the last error, under the same code the caller received.
  EXPECT_EQ(context_.connection_state->last_error()->code, "IPC_INVALID_COMMAND");
}

}  // namespace
}  // namespace tessaryn::service
