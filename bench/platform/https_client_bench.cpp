// Downloading an update: our HTTPS client side by side with the curl program,
// both fetching 16 MiB from the same python3 ssl server on loopback, each
// iteration a new client (a new connection and handshake) as each update
// check makes one. The server's own speed bounds both.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/https_client.h"
#include "platform/process.h"
#include "tessaryn_paths.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTestCa = fs::path(TESSARYN_SOURCE_DIR) / "tests/support/test-ca";
// 16 << 20 is 16777216. The number goes into the URL as the size to serve and is checked against
// what arrives.
constexpr std::size_t kBytes = 16 << 20;

// Owns the server process and the temporary machine root for both benchmarks. The constructor
// returns once the server has printed its port, so a URL is ready for the first request.
class Peer {
 public:
  Peer() {
    // The process id keeps the folders of simultaneous runs apart.
    root_ = fs::temp_directory_path() / ("https-bench-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "etc/ssl/certs");
    // Puts the test CA where the certificate bundle lies under this root; curl is given the same
    // CA through --cacert.
    fs::copy_file(kTestCa / "ca.pem", root_ / "etc/ssl/certs/ca-certificates.crt",
                  fs::copy_options::overwrite_existing);
    ::setenv("TESSARYN_PLATFORM_ROOT", root_.c_str(), 1);
    auto process = spawn({.program = "/usr/bin/python3",
                          .arguments = {TESSARYN_SOURCE_DIR "/tests/peers/https_server.py",
                                        (kTestCa / "server.pem").string(),
                                        (kTestCa / "server.key").string()},
                          .std_out = Stdio::pipe()});
    // Without a server process_ stays unset and url_ empty, and the destructor then only removes
    // the folder.
    if (!process) return;
    process_.emplace(std::move(*process));
    UniqueFd out = process_->take_stdout();
    std::string line;
    std::byte c{};
    while (read_some(out.get(), std::span(&c, 1)).value_or(0) == 1 && c != std::byte{'\n'})
      line += static_cast<char>(c);
    url_ = "https://127.0.0.1:" + line + "/bytes/" + std::to_string(kBytes);
  }
  ~Peer() {
    if (process_) {
      (void)process_->kill();
      (void)process_->wait_for(5s);
    }
    // The overload with an error code does not throw, which matters in a destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const std::string& url() const { return url_; }

 private:
  fs::path root_;
  std::optional<Process> process_;
  std::string url_;
};

// Starts the server on first use and stops it when the process exits.
Peer& peer() {
  static Peer instance;
  return instance;
}

void HttpsClientDownload(benchmark::State& state) {
  std::vector<std::byte> buffer(kHttpsChunkBytes);
  const std::atomic<bool> cancelled{false};
  const std::string& url = peer().url();  // sets the machine root first
  for (auto _ : state) {
    auto client = make_https_client();
    // A client that could not be made becomes a failed response, so one check covers both cases.
    auto response = client ? (*client)->get(url, cancelled) : fail(HttpsError{});
    if (!response) {
      state.SkipWithError("request failed");
      return;
    }
    std::size_t total = 0;
    for (;;) {
      auto n = (*response)->read(buffer, cancelled);
      // Ends at the end of the body and on a read error alike; the size check after the loop tells
      // them apart.
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != kBytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(HttpsClientDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlProgramDownload(benchmark::State& state) {
  for (auto _ : state) {
    // Starting the program counts in each iteration. The body goes to /dev/null, so no disk write
    // is measured.
    auto process = spawn({.program = "/usr/bin/curl",
                          .arguments = {"-s", "--http1.1", "--cacert", (kTestCa / "ca.pem").string(),
                                        "-o", "/dev/null", peer().url()}});
    auto code = process ? process->wait_for(60s) : fail(OsError{});
    // Covers three cases in order: the start or the wait failed, there is no exit code, or the
    // code is not zero.
    if (!code || !*code || **code != 0) {
      state.SkipWithError("curl failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(CurlProgramDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessaryn::platform
BENCHMARK_MAIN();
