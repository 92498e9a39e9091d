// What the connection runtime's periodic work costs: classifying an engine
// log tail (every poll, per watched file), rebuilding the diagnostics store
// from the service log (once per process), and reading the interface table
// and the whole network context from the kernel (every status request and
// every connect).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "platform/network_inventory.h"
#include "runtime/diagnostics.h"
#include "runtime/network_context.h"

namespace {

using namespace tessaryn;

std::string engine_log_tail() {
  std::string text;
  for (int i = 0; text.size() < runtime::kEngineLogScanBytes; ++i) {
    text += fmt::format(
        "+0800 2024-01-01 12:00:{:02} INFO [{}] outbound/vless[proxy]: outbound connection to "
        "example.com:443\n",
        i % 60, 1000 + i);
    if (i % 50 == 0) text += "ERROR dns: lookup example.com: i/o timeout\n";
  }
  return text.substr(0, runtime::kEngineLogScanBytes);
}

void BM_ClassifyEngineLogTail(benchmark::State& state) {
  const std::string tail = engine_log_tail();
  for (auto _ : state) benchmark::DoNotOptimize(runtime::classify_engine_log(tail));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tail.size()));
}
BENCHMARK(BM_ClassifyEngineLogTail);

void BM_ReplayServiceLogTail(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < runtime::kServiceLogTailBytes; ++i) {
    if (i % 2)
      text += fmt::format(
          "1700000{:03} runtime_diagnostic {{\"sequence\":{},\"unix_time\":1700000000,\"engine\":"
          "\"sing_box\",\"phase\":\"log\",\"causes\":[\"dns_timeout\",\"connection_timeout\"],"
          "\"exit_code\":null}}\n",
          i % 1000, i);
    else
      text +=
          "1700000000 engine_runtime_failure phase=poll engine=Some(SingBox) "
          "class=PROCESS_EXITED\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(runtime::replay_diagnostic_log(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplayServiceLogTail)->Unit(benchmark::kMicrosecond);

void BM_KernelInterfaceTable(benchmark::State& state) {
  auto inventory = platform::make_linux_network_inventory();
  for (auto _ : state) benchmark::DoNotOptimize(inventory->interface_table());
}
BENCHMARK(BM_KernelInterfaceTable)->Unit(benchmark::kMicrosecond);

void BM_KernelNetworkContext(benchmark::State& state) {
  auto inventory = platform::make_linux_network_inventory();
  for (auto _ : state) benchmark::DoNotOptimize(runtime::collect_network_context(*inventory));
}
BENCHMARK(BM_KernelNetworkContext)->Unit(benchmark::kMicrosecond);

}  // namespace
