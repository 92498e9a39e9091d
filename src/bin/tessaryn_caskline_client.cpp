// tessaryn-caskline-client: print the version, check a helper configuration,
// or run the Caskline tunnel with one.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "caskline/asio.h"
#include "caskline/client.h"
#include "caskline/config_reader.h"
#include "caskline/ssh_key.h"
#include "crypto/secret.h"
#include "platform/process.h"

namespace {

using tessaryn::Result;
namespace caskline = tessaryn::caskline;

// More than the deepest stack the configuration's reading uses.
constexpr std::size_t kConfigReadStackDepth = 64 * 1024;

constexpr std::string_view kUsage = "use --version, --check <config.json>, or --config <config.json>";

// Every failure of a command: one line, then the process ends at once.
[[noreturn]] void die(std::string_view message) {
  std::fflush(stdout);
  const std::string line = fmt::format("tessaryn-caskline-client: {}\n", message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

void print_line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Result<std::string> require_config_path(std::span<char*> args, std::size_t& next) {
  if (next >= args.size()) return tessaryn::fail("config path is required");
  return std::string(args[next++]);
}

Result<void> reject_extra_arguments(std::span<char*> args, std::size_t& next) {
  if (next < args.size()) {
    next = args.size();
    return tessaryn::fail("unexpected extra arguments");
  }
  return tessaryn::ok();
}

// The runtime: an I/O context with two worker threads. Every relay runs on
// the SSH owner thread, so the workers carry only the listener, the SOCKS
// handshakes and the pump of a TLS underlay; a thread per core would only add
// cross-thread wake-ups to each flow's set-up (twice the CPU per flow, and a
// slower set-up, measured against one sshd on loopback). The second thread
// keeps handshakes moving while the first works on the pump.
struct Runtime {
  Runtime() {
    const unsigned workers = 2;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([this] { context.run(); });
  }
  caskline::asio::io_context context;
  caskline::asio::executor_work_guard<caskline::asio::io_context::executor_type> work{
      context.get_executor()};
  std::vector<std::thread> threads;
};

int run_caskline_client_command(std::span<char*> args) {
  if (args.empty()) die(kUsage);
  const std::string_view mode = args[0];
  std::size_t next = 1;
  if (mode == "--version") {
    print_line("tessaryn-caskline-client " TESSARYN_VERSION);
    return 0;
  }
  if (mode != "--check" && mode != "--config") die(kUsage);

  auto path = require_config_path(args, next);
  if (!path) die(path.error());
  if (auto extra = reject_extra_arguments(args, next); !extra) die(extra.error());
  if (mode == "--check") {
    {
      auto config = caskline::load_caskline_client_config(*path);
      if (!config) die(config.error());
      if (auto preflight = caskline::preflight_ssh_private_key(*config); !preflight) {
        die(preflight.error());
      }
    }  // the record is released here, its texts wiped
    print_line("Caskline helper config is valid");
    return 0;
  }

  auto config = caskline::load_caskline_client_config(*path);
  if (!config) die(config.error());
  // The workers start with this thread's registers, which the reading just
  // passed the credentials through.
  tessaryn::crypto::wipe_thread_residue(kConfigReadStackDepth);

  Runtime* runtime = nullptr;
  try {
    runtime = new Runtime();  // lives until the process ends
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
  die(caskline::run_caskline_client(std::move(*config), runtime->context));
}

}  // namespace

int main(int argc, char** argv) {
  // The configuration holds credentials: no core dump or same-user debugger
  // may read them.
  if (auto private_memory = tessaryn::platform::make_process_undumpable(); !private_memory) {
    die(fmt::format("failed to protect the process memory: {}", private_memory.error().text()));
  }
  std::signal(SIGPIPE, SIG_IGN);
  caskline::silence_ssh_library();
  return run_caskline_client_command(std::span<char*>(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)));
}
