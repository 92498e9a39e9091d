// What a connect adds to the render itself: the two ids derived from the
// request id, and the checks of a rendered configuration at its largest size
// (every byte is looked at for NUL and, from both ends, for white space).

#include <benchmark/benchmark.h>

#include <string>

#include "service/connection_steps.h"

namespace tessaryn::service {
namespace {

void BM_DeriveRequestScopedId(benchmark::State& state) {
  const std::string request_id(64, 'r');
  for (auto _ : state) benchmark::DoNotOptimize(derive_request_scoped_id("mem_", request_id));
}
BENCHMARK(BM_DeriveRequestScopedId);

void BM_ConfigurationChecks(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'c');
  text.front() = '{';
  text.back() = '}';
  const RenderedConfig rendered{crypto::SecretString(text), ipc::EngineKind::sing_box};
  for (auto _ : state)
    benchmark::DoNotOptimize(is_runnable_configuration(rendered, ipc::TransportKind::vless));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ConfigurationChecks)->Arg(4096)->Arg(983040);

}  // namespace
}  // namespace tessaryn::service
