// The cost of one request on the service-main thread, without the pipe: the
// two strict parses, the envelope checks, the route and the encoded reply;
// and the catalogue lookup with its error reply.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "idle_runtime.h"
#include "service/error_catalogue.h"
#include "service/protocol_v3.h"
#include "service/replies.h"

namespace tessaryn::service {
namespace {

// Builds the context and the dispatcher once, so the loop holds only handle(). The caller is
// passed in as already accepted, and no caller check is measured.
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

// An object key must start with a quote, so the text stops being JSON at its second brace,
// whatever its length.
void BM_DispatchNotJson(benchmark::State& state) { dispatch(state, std::string(4096, '{')); }
BENCHMARK(BM_DispatchNotJson);

void BM_CatalogueLookup(benchmark::State& state) {
  const std::string codes[] = {"ENGINE_START_FAILED", "MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH",
                               "NOT_A_CODE", "PROTECTED_JOURNAL_ROLLBACK"};
  // Walks the four codes in turn: i & 3 gives 0, 1, 2, 3 and then 0 again. The mask works only for
  // a count that is a power of two; a fifth code would never be looked up.
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(&catalogue_row(codes[i++ & 3]));
}
BENCHMARK(BM_CatalogueLookup);

void BM_CataloguedErrorReplyEncoded(benchmark::State& state) {
  for (auto _ : state) {
    // A new string for each reply, so every round pays for its allocation, as well as for building
    // the response.
    std::string out;
    (void)encode_ipc_response(build_catalogued_error_response("r-1", "ENGINE_START_FAILED"), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CataloguedErrorReplyEncoded);

}  // namespace
}  // namespace tessaryn::service
