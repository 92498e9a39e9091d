// One IPC v3 exchange over the real pipe (connect, caller verdict, guarded
// read, reply, flush) and the caller check on its own; and sequential
// `version` requests, one connection each, from a plain framed client to our
// pipe turn and to a minimal framed AF_UNIX server answering the same bytes,
// side by side (p50, p99 and requests per second of each).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "idle_runtime.h"
#include "service/named_pipe.h"
#include "service/protocol_v3.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::service;
namespace fs = std::filesystem;

// Gives back the request bytes, or the bare code on a rejection, so the measured time is that of
// the pipe and the caller check, with next to no handling in it.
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
  // mkdtemp writes the chosen name over the six X characters in place, so this has to be a mutable
  // string and not a literal.
  std::string folder = (fs::temp_directory_path() / "pipe-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return state.SkipWithError("no temp folder");
  platform::PipeAddress address{fs::path(folder) / "pipe", "bench.v3"};
  IpcPipeEndpoint endpoint(address);
  if (!endpoint.server()) return state.SkipWithError("cannot serve");
  auto inspector = platform::make_process_inspector();
  Echo handler;
  CallerExecutableCheck check = [](std::string_view, int) -> Result<void> { return fail("no"); };
  // Read only between turns. A loop that is waiting inside a turn cannot see it change, which is
  // why one more probe is sent after it is set.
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
  // Set before the wake-up is sent: in the other order the loop could serve the wake-up, read
  // false and wait again with no client left to end it.
  stop = true;
  // The wake-up may find the loop already gone; closing the endpoint turns it away.
  std::thread wake([&] { (void)probe_local_ipc_status(address, "bench-stop"); });
  // The loop uses the endpoint until it returns, so the join comes before the close. The wake-up
  // is joined after the close, because a probe that came too late is let go only by that.
  server.join();
  endpoint.close();
  wake.join();
  fs::remove_all(folder);
}
// Wall time, because part of each round trip is spent on the server thread and would be missing
// from the CPU time of this one.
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
  // A second argument of 0 leaves handles on and 1 turns them off, for this connect and accept
  // alone; they are set back to true afterwards so that later benchmarks are not affected.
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
  // Computed once and an hour away, so the loop neither pays for the clock nor runs into the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(verify_pipe_caller(*inspector, check, identity, deadline));
  }
  connection->reset();
  client->reset();
  server->reset();
  fs::remove_all(folder);
}
// Four runs: the first argument picks our own account (0) or another user id (1), the second the
// road by which the caller is found.
BENCHMARK(BM_VerifyCaller)->ArgsProduct({{0, 1}, {0, 1}});

constexpr std::string_view kVersionRequest =
    R"({"schema_version":3,"message_type":"request","request_id":"bench-version","command":"version","payload":{}})";

// Loops because a stream socket may take only part of the data. MSG_NOSIGNAL makes a write to a
// closed peer return an error; the default SIGPIPE would end the whole benchmark process.
bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, p, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Zero from recv means the peer closed, so a message cut short fails just as an error does. A size
// of zero succeeds without a read.
bool receive_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::recv(fd, p, size, 0);
    if (got <= 0) return false;
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// A frame is the length in four bytes, lowest first, then the message. For 300 bytes the header is
// 44, 1, 0, 0, since 300 = 1 * 256 + 44.
bool send_frame(int fd, std::string_view message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  const std::array<unsigned char, 4> header{static_cast<unsigned char>(n),
                                            static_cast<unsigned char>(n >> 8),
                                            static_cast<unsigned char>(n >> 16),
                                            static_cast<unsigned char>(n >> 24)};
  return send_all(fd, header.data(), header.size()) && send_all(fd, message.data(), n);
}

bool receive_frame(int fd, std::string& message) {
  std::array<unsigned char, 4> header{};
  if (!receive_all(fd, header.data(), header.size())) return false;
  // The top byte is made unsigned before its shift: as an int, a value of 128 or more moved up by
  // 24 bits would not fit.
  const std::uint32_t n = header[0] | header[1] << 8 | header[2] << 16 |
                          static_cast<std::uint32_t>(header[3]) << 24;
  // Checked before the resize, so a length from the wire cannot ask for more than 1 MiB. Exactly
  // 1048576 still passes.
  if (n > (1u << 20)) return false;
  message.resize(n);
  return receive_all(fd, message.data(), n);
}

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // Copies the terminator as well, and the minimum keeps the copy inside sun_path.
  std::memcpy(address.sun_path, text.c_str(), std::min(text.size() + 1, sizeof address.sun_path));
  return address;
}

// The client the measurement uses for both servers: connect, one framed
// request, one framed reply, close.
bool framed_round_trip(const sockaddr_un& address, std::string_view request, std::string& reply) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The chain stops at the first step that fails, and the socket is closed whichever step that
  // was.
  const bool done =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send_frame(fd, request) && receive_frame(fd, reply);
  ::close(fd);
  return done;
}

// The floor: accept, read one framed request, send the prepared reply, close.
class MinimalServer {
 public:
  MinimalServer(const fs::path& path, std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socket_address(path);
    // A failed socket() leaves -1, which bind refuses, so this one branch covers all three
    // failures. Setting listener_ back to -1 tells serving() and the destructor that no thread was
    // started.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] {
      // Kept outside the loop so that its buffer is reused from one connection to the next.
      std::string request;
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the thread: accept4 fails once the destructor has shut the listener down.
        if (fd < 0) return;
        if (receive_frame(fd, request)) (void)send_frame(fd, reply_);
        ::close(fd);
      }
    });
  }
  ~MinimalServer() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown wakes a thread blocked in accept4, which a close alone would not do on Linux.
    // The descriptor is closed only after the join, so its number cannot be given to something
    // else while the thread still uses it.
    thread_.join();
    ::close(listener_);
  }
  bool serving() const { return listener_ >= 0; }

 private:
  std::string reply_;
  int listener_ = -1;
  std::thread thread_;
};

// Our service's turn loop over the real pipe, caller checks and dispatcher.
class OurServer {
 public:
  explicit OurServer(const platform::PipeAddress& address)
      : address_(address),
        endpoint_(address),
        inspector_(platform::make_process_inspector()),
        context_(runtime_, runtime_.build_engine_runtime()),
        dispatcher_(context_, "0.5.40") {
    if (!endpoint_.server()) return;
    serving_ = true;
    thread_ = std::thread([this] {
      CallerExecutableCheck check = [](std::string_view, int) -> Result<void> {
        return fail("no");
      };
      // The turn and the check live on this thread's stack and so last exactly as long as the
      // loop.
      IpcTurn turn{endpoint_, dispatcher_, *inspector_, check, std::chrono::milliseconds(3000)};
      while (!stop_.load()) (void)serve_ipc_connection(turn);
    });
  }
  ~OurServer() {
    if (!serving_) return;
    // The same order as in the status benchmark: flag, wake-up, join of the loop, close, join of
    // the wake-up.
    stop_ = true;
    // The wake-up may find the loop already gone; closing the endpoint
    // turns it away.
    std::thread wake([this] {
      std::string ignored;
      (void)framed_round_trip(socket_address(address_.folder / address_.name), kVersionRequest,
                              ignored);
    });
    thread_.join();
    endpoint_.close();
    wake.join();
  }
  bool serving() const { return serving_; }
  // Asks the dispatcher directly, without a connection. The server thread uses the same
  // dispatcher, so call this only while no client is being served.
  std::string version_reply() {
    return *dispatcher_.handle(kVersionRequest, CallerVerdict::kAccepted);
  }

 private:
  // Members are built in this order and the later ones take the earlier ones: the endpoint needs
  // the address, the context the runtime, and the dispatcher the context. Moving one changes what
  // its neighbours are built from.
  platform::PipeAddress address_;
  IpcPipeEndpoint endpoint_;
  std::unique_ptr<platform::ProcessInspector> inspector_;
  NoRuntime runtime_;
  ServiceContext context_;
  IpcRequestDispatcher dispatcher_;
  std::atomic<bool> stop_{false};
  bool serving_ = false;
  std::thread thread_;
};

void sequential_requests(benchmark::State& state, const sockaddr_un& address) {
  std::vector<double> latencies;
  // Room for 65536 samples up front, so that up to this count no reallocation falls between two
  // requests.
  latencies.reserve(1 << 16);
  std::string reply;
  for (auto _ : state) {
    // The time covers the whole exchange, from creating the socket to closing it, since each
    // request has its own connection.
    const auto start = std::chrono::steady_clock::now();
    if (!framed_round_trip(address, kVersionRequest, reply)) {
      state.SkipWithError("round trip failed");
      return;
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(latencies.begin(), latencies.end());
  // Takes the sorted sample at p times the count, rounded down and capped at the last index. With
  // 50 samples, p50 is index 25 and p99 is 49.5, so index 49.
  auto percentile = [&](double p) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  // The library divides the count by the measured time, which is wall time here because of
  // UseRealTime.
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
}

// Arg 0: the minimal server; 1: our pipe turn. Both answer the very bytes
// of our `version` reply.
void BM_SequentialVersionRequests(benchmark::State& state) {
  std::string folder = (fs::temp_directory_path() / "pipe-turn-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return state.SkipWithError("no temp folder");
  const platform::PipeAddress address{fs::path(folder) / "pipe", "bench.v3"};
  {
    // Started for both arguments, since it also supplies the reply the minimal server sends; it
    // sits idle while that one is measured. The inner scope ends both servers before their folder
    // is removed.
    OurServer ours(address);
    if (!ours.serving()) return state.SkipWithError("cannot serve");
    if (state.range(0) == 1) {
      sequential_requests(state, socket_address(address.folder / address.name));
    } else {
      MinimalServer minimal(fs::path(folder) / "minimal", ours.version_reply());
      if (!minimal.serving()) return state.SkipWithError("cannot serve the minimal server");
      sequential_requests(state, socket_address(fs::path(folder) / "minimal"));
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_SequentialVersionRequests)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace
