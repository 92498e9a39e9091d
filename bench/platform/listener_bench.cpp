// One readiness probe of the Caskline tunnel client's listener: who holds the
// listener (socket diagnostics and the process's descriptors), then a TCP
// connect. The probe runs every 100 ms while the service-main thread waits.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/tcp_listener.h"
#include "platform/unique_fd.h"

namespace {

using tessaryn::platform::UniqueFd;

UniqueFd loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd.get(), 64);
  return fd;
}

std::uint16_t port_of(const UniqueFd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// The process holds the listener and `state.range(0)` other descriptors.
void BM_ListenerHeldBy(benchmark::State& state) {
  UniqueFd listener = loopback_listener();
  std::vector<UniqueFd> others;
  for (int i = 0; i < state.range(0); ++i) others.push_back(loopback_listener());
  const auto endpoint = *tessaryn::platform::ip_endpoint("127.0.0.1", port_of(listener));
  for (auto _ : state) {
    auto held = tessaryn::platform::tcp_listener_held_by(endpoint, ::getpid());
    if (!held || !*held) state.SkipWithError("listener not found");
  }
}
BENCHMARK(BM_ListenerHeldBy)->Arg(0)->Arg(256);

void BM_TcpConnect(benchmark::State& state) {
  UniqueFd listener = loopback_listener();
  const auto endpoint = *tessaryn::platform::ip_endpoint("127.0.0.1", port_of(listener));
  for (auto _ : state) {
    if (!tessaryn::platform::tcp_connects(endpoint, std::chrono::milliseconds(100)))
      state.SkipWithError("no connection");
    // Keep the backlog from filling up.
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
}
BENCHMARK(BM_TcpConnect);

}  // namespace

BENCHMARK_MAIN();
