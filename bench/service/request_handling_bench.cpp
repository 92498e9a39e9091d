// The cost of one request on the service-main thread, without the pipe: the
// two strict parses, the envelope checks, the route and the encoded reply;
// and the catalogue lookup with its error reply.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "service/error_catalogue.h"
#include "service/protocol_v3.h"
#include "service/replies.h"

namespace tessaryn::service {
namespace {

// An idle connection state: enough for status and version.
class IdleState final : public ConnectionState {
 public:
  ipc::ServiceState state() const override { return ipc::ServiceState::idle; }
  std::optional<ipc::EngineKind> engine() const override { return std::nullopt; }
  std::uint64_t rx_bytes() const override { return 0; }
  std::uint64_t tx_bytes() const override { return 0; }
  bool traffic_available() const override { return false; }
  std::optional<std::uint64_t> traffic_session_id() const override { return std::nullopt; }
  const std::optional<LastError>& last_error() const override { return none_; }
  void poll_engine_runtime() override {}
  Result<void> start_engine(ipc::EngineKind, std::string_view,
                            std::optional<std::uint64_t>) override {
    return fail("not here");
  }
  void stop_active_engine() override {}
  ConnectionStatus snapshot_connection_status() override { return {}; }

 private:
  std::optional<LastError> none_;
};

class NoRuntime final : public ConnectionRuntime {
 public:
  std::unique_ptr<ConnectionState> build_engine_runtime() override {
    return std::make_unique<IdleState>();
  }
  Result<PreparedRenderer> prepare_trusted_renderer() override { return fail("not here"); }
  Result<void> check_pipe_caller_executable(const RendererInstallation&, std::string_view,
                                            int) override {
    return fail("not here");
  }
  DiagnosticEventsExport export_diagnostic_events(std::uint64_t) override { return {}; }
  json::JsonValue build_execution_capabilities() override { return {}; }
};

void dispatch(benchmark::State& state, const std::string& request) {
  NoRuntime runtime;
  ServiceContext context(runtime, runtime.build_engine_runtime());
  IpcRequestDispatcher dispatcher(context, "0.5.40");
  for (auto _ : state)
    benchmark::DoNotOptimize(dispatcher.handle(request, CallerVerdict::kAccepted));
}

void BM_DispatchStatus(benchmark::State& state) {
  dispatch(
      state,
      R"({"schema_version":3,"message_type":"request","request_id":"service-health-probe","command":"status","payload":{}})");
}
BENCHMARK(BM_DispatchStatus);

void BM_DispatchRefusedCommand(benchmark::State& state) {
  dispatch(
      state,
      R"({"schema_version":3,"message_type":"request","request_id":"r-1","command":"credential_key_revoke","payload":{}})");
}
BENCHMARK(BM_DispatchRefusedCommand);

void BM_DispatchNotJson(benchmark::State& state) { dispatch(state, std::string(4096, '{')); }
BENCHMARK(BM_DispatchNotJson);

void BM_CatalogueLookup(benchmark::State& state) {
  const std::string codes[] = {"ENGINE_START_FAILED", "MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH",
                               "NOT_A_CODE", "PROTECTED_JOURNAL_ROLLBACK"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(&catalogue_row(codes[i++ & 3]));
}
BENCHMARK(BM_CatalogueLookup);

void BM_CataloguedErrorReplyEncoded(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    (void)encode_ipc_response(build_catalogued_error_response("r-1", "ENGINE_START_FAILED"), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CataloguedErrorReplyEncoded);

}  // namespace
}  // namespace tessaryn::service
