// What one service log line costs: the whole call (which re-protects three
// paths with nine icacls.exe runs) and the rotating writer alone.
#include <benchmark/benchmark.h>

#include <string>

#include "service/service_log.h"
#include "temporary_folder.h"
#include "temporary_machine.h"

namespace {

using namespace tessaryn;

// The machine and its icacls are set up before the loop, so only the append calls are timed.
void BM_AppendServiceLog(benchmark::State& state) {
  testing::TemporaryMachine machine;
  machine.install_icacls();
  for (auto _ : state) service::append_service_log("engine stopped: exit code 0");
}
BENCHMARK(BM_AppendServiceLog)->Unit(benchmark::kMillisecond);

void BM_AppendRotatingLog(benchmark::State& state) {
  testing::TemporaryFolder folder;
  // The same file is used throughout, so it grows from round to round and the cost of any rotation
  // is spread over the average.
  const auto path = folder.path() / "vpn-service.log";
  // Formatted once outside the loop, which leaves the writer as the only thing measured.
  const std::string line = service::format_service_log_line(1700000000, std::string(100, 'x'));
  for (auto _ : state) {
    auto done = service::append_rotating_log(path, line, service::kServiceLogByteLimit,
                                             service::kServiceLogRotatedCount);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_AppendRotatingLog)->Unit(benchmark::kMicrosecond);

void BM_FormatServiceLogLine(benchmark::State& state) {
  const std::string message(static_cast<std::size_t>(state.range(0)), 'm');
  for (auto _ : state) benchmark::DoNotOptimize(service::format_service_log_line(1, message));
  // Counts the bytes of the message alone, not what formatting adds to them.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatServiceLogLine)->Arg(100)->Arg(4096);

}  // namespace
