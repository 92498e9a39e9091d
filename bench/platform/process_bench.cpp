// What starting a child costs: every render and every engine start pays it
// once. Each iteration starts the probe, which exits at once, and waits for it.

#include <benchmark/benchmark.h>

#include "platform/job.h"
#include "platform/process.h"

namespace tessaryn::platform {
namespace {

using namespace std::chrono_literals;

void run_once(benchmark::State& state, Job* job) {
  auto process = spawn({.program = TESSARYN_PROCESS_PROBE, .arguments = {"exit", "0"}, .job = job});
  if (!process) {
    state.SkipWithError("spawn failed");
    return;
  }
  auto code = process->wait_for(10s);
  if (!code || !*code || **code != 0) state.SkipWithError("child failed");
}

void SpawnAndWait(benchmark::State& state) {
  for (auto _ : state) run_once(state, nullptr);
}
BENCHMARK(SpawnAndWait)->Unit(benchmark::kMicrosecond);

// A job per child, as every engine start and render makes one.
void SpawnIntoJobAndWait(benchmark::State& state) {
  for (auto _ : state) {
    auto job = Job::create();
    run_once(state, &*job);
  }
}
BENCHMARK(SpawnIntoJobAndWait)->Unit(benchmark::kMicrosecond);

void SpawnIntoConfinedJobAndWait(benchmark::State& state) {
  for (auto _ : state) {
    auto job = Job::create({.cpu_time = std::chrono::seconds{20},
                            .data_bytes = 512ull << 20,
                            .no_new_processes = true});
    run_once(state, &*job);
  }
}
BENCHMARK(SpawnIntoConfinedJobAndWait)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tessaryn::platform

BENCHMARK_MAIN();
