// One IPC v3 exchange over the real pipe (connect, caller verdict, guarded
// read, reply, flush) and the caller check on its own.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "service/named_pipe.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::service;
namespace fs = std::filesystem;

class Echo final : public RequestHandler {
 public:
  Result<std::string> handle(std::string_view request, CallerVerdict) override {
    return std::string(request);
  }
  Result<std::string> reject(std::string_view code, std::string_view) override {
    return std::string(code);
  }
};

void BM_StatusProbeRoundTrip(benchmark::State& state) {
  std::string folder = (fs::temp_directory_path() / "pipe-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return state.SkipWithError("no temp folder");
  platform::PipeAddress address{fs::path(folder) / "pipe", "bench.v3"};
  IpcPipeEndpoint endpoint(address);
  if (!endpoint.server()) return state.SkipWithError("cannot serve");
  auto inspector = platform::make_process_inspector();
  Echo handler;
  CallerExecutableCheck check = [](std::string_view, int) -> Result<void> { return fail("no"); };
  std::atomic<bool> stop{false};
  std::thread server([&] {
    IpcTurn turn{endpoint, handler, *inspector, check, std::chrono::milliseconds(3000)};
    while (!stop.load()) (void)serve_ipc_connection(turn);
  });
  for (auto _ : state) {
    auto reply = probe_local_ipc_status(address, "bench-probe");
    if (!reply) state.SkipWithError(reply.error().c_str());
    benchmark::DoNotOptimize(reply);
  }
  stop = true;
  // The wake-up may find the loop already gone; closing the endpoint turns it away.
  std::thread wake([&] { (void)probe_local_ipc_status(address, "bench-stop"); });
  server.join();
  endpoint.close();
  wake.join();
  fs::remove_all(folder);
}
BENCHMARK(BM_StatusProbeRoundTrip)->UseRealTime();

// The caller of a real connection to ourselves, by the connection's pidfd
// (road 0) or, as on kernels without SO_PEERPIDFD, by id and the client end
// it must hold (road 1).
void BM_VerifyCaller(benchmark::State& state) {
  std::string folder = (fs::temp_directory_path() / "pipe-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return state.SkipWithError("no temp folder");
  platform::PipeAddress address{fs::path(folder) / "pipe", "bench.v3"};
  auto server = platform::serve_pipe(address);
  if (!server) return state.SkipWithError("cannot serve");
  platform::set_peer_process_handles(state.range(1) == 0);
  auto client = platform::connect_pipe(address);
  auto connection = (*server)->accept();
  platform::set_peer_process_handles(true);
  if (!client || !connection) return state.SkipWithError("cannot connect");
  auto inspector = platform::make_process_inspector();
  CallerExecutableCheck check = [](std::string_view, int) -> Result<void> { return fail("no"); };
  platform::ClientIdentity identity = (*connection)->peer();
  // Another account walks every rule up to the logon session.
  if (state.range(0) == 1) identity.user_id += 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_pipe_caller(*inspector, check, identity));
  }
  connection->reset();
  client->reset();
  server->reset();
  fs::remove_all(folder);
}
BENCHMARK(BM_VerifyCaller)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
