// A pipe turn starts no thread: the watchdog that bounds a turn is one thread
// for the life of the process. Every pthread_create of this program is
// counted (it replaces the C library's), and the service's turn loop serves a
// few hundred requests from one client thread.

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "local_pipe/pipe_client.h"
#include "service/named_pipe.h"
#include "temporary_pipe_root.h"

namespace {

std::atomic<std::size_t> g_threads_created{0};

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  static const auto create = reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
  g_threads_created.fetch_add(1);
  return create(thread, attributes, start, argument);
}

namespace tessaryn::service {
namespace {

std::size_t live_threads() {
  std::size_t count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

class CountingHandler final : public RequestHandler {
 public:
  Result<std::string> handle(std::string_view request, CallerVerdict) override {
    // Sampled inside the turn, while whatever the turn started still runs.
    const std::size_t threads = live_threads();
    if (threads > most_threads) most_threads = threads;
    return std::string(request);
  }
  Result<std::string> reject(std::string_view code, std::string_view) override {
    return std::string(code);
  }
  std::size_t most_threads = 0;
};

TEST(PipeTurnThreads, ATurnStartsNoThread) {
  testing::TemporaryPipeRoot pipe_root{std::string(kServicePipeSocketName)};
  IpcPipeEndpoint endpoint(pipe_root.address());
  ASSERT_TRUE(endpoint.server().has_value());
  const auto inspector = platform::make_process_inspector();
  CountingHandler handler;
  const CallerExecutableCheck check = [](std::string_view, int) -> Result<void> { return fail("no"); };
  IpcTurn turn{endpoint, handler, *inspector, check, std::chrono::milliseconds(5000)};

  constexpr int kWarmUp = 3;
  constexpr int kTurns = 300;
  std::atomic<int> answered{0};
  std::thread client([&] {
    for (int i = 0; i < kWarmUp + kTurns; ++i) {
      auto pipe = local_pipe::open_local_service_pipe(pipe_root.address());
      if (!pipe) return;
      const std::string request = fmt::format(R"({{"command":"version","n":{}}})", i);
      if (!(*pipe)->write_message(std::as_bytes(std::span(request)))) return;
      auto reply = local_pipe::read_pipe_response_text(**pipe, 1 << 16, "test");
      if (reply && *reply == request) ++answered;
    }
  });
  // The first turns bring the process's one watchdog thread.
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(serve_ipc_connection(turn).has_value());
  const std::size_t created_before = g_threads_created.load();
  const std::size_t live_before = live_threads();
  handler.most_threads = 0;
  for (int i = 0; i < kTurns; ++i) ASSERT_TRUE(serve_ipc_connection(turn).has_value()) << i;
  client.join();
  endpoint.close();

  EXPECT_EQ(answered.load(), kWarmUp + kTurns);
  EXPECT_EQ(g_threads_created.load(), created_before) << "threads started by the turns";
  EXPECT_EQ(handler.most_threads, live_before);
  EXPECT_EQ(live_threads(), live_before - 1);  // the client has ended
}

}  // namespace
}  // namespace tessaryn::service
