// A failed Caskline start whose run folder cannot be removed reports the
// removal, and the start's own failure, which may quote what the tunnel
// client wrote about its configuration, is dropped: it must be wiped, not
// merely freed. This program replaces operator delete and looks at every
// block released while the start runs for that failure text with the
// helper's secret words in it. (The same words also pass through the
// engine's log tail and the diagnostics, which do not hold the failure text.)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "engine_test_support.h"
#include "heap_marker_scan.h"
#include "platform/unique_fd.h"
#include "runtime/caskline_composite_runtime.h"
#include "test_processes.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_failure_texts{0};

constexpr std::string_view kFailure = "Caskline helper exited during startup";

bool holds(const char* bytes, std::size_t size, std::string_view text) {
  return std::string_view(bytes, size).find(text) != std::string_view::npos;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (g_watching.load(std::memory_order_relaxed)) {
    const auto* bytes = static_cast<const char*>(block);
    const std::size_t size = ::malloc_usable_size(block);
    if (holds(bytes, size, kFailure) && holds(bytes, size, tessaryn::testing::kHeapMarker)) {
      g_failure_texts.fetch_add(1);
    }
  }
  std::free(block);
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

namespace tessaryn::runtime {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(CasklineFailureWipe, TheDroppedFailureOfAStartWhoseFolderStaysIsWiped) {
  TempFolder temp;
  const fs::path probe = temp.path() / "probe";
  std::ofstream(probe) << "x";
  if (!set_immutable(probe, true))
    GTEST_SKIP() << "immutable files need root and a file system that has them";
  set_immutable(probe, false);

  TestProtectedFiles files{temp.path()};
  RecordingDiagnostics diagnostics;
  const CasklineTimings timings{.readiness_limit = 5000ms,
                                .probe_interval = 20ms,
                                .settle_delay = 300ms,
                                .kill_wait = 5000ms};
  // The helper pins a file in the run folder, says the secret words and ends.
  ScopedVariable helper_does(
      "CASKLINE_HELPER_DOUBLE",
      fmt::format("mode=exit;exit_code=1;pin_file=pinned;stderr=invalid value `{}`\n",
                  tessaryn::testing::kHeapMarker)
          .c_str());
  const std::uint16_t port = tessaryn::testing::free_port();
  const std::string envelope = fmt::format(
      R"({{"schema_version":1,"helper":{{"schema_version":1,"ssh":{{"host":"gw1","port":22,)"
      R"("username":"tunnel","host_key_policy":"tofu","keep_alive_seconds":15,)"
      R"("auth":{{"mode":"password","password":"pw"}}}},"transport":{{"mode":"direct",)"
      R"("direct":{{"host":"gw1","port":443,"use_tls":false,"tls_server_name":"",)"
      R"("tls_verification":"system_or_tofu"}}}},"socks":{{"listen_host":"127.0.0.1",)"
      R"("listen_port":{}}}}},"sing_box":{{"outbounds":[{{"tag":"caskline","type":"socks",)"
      R"("server":"127.0.0.1","server_port":{}}}]}}}})",
      port, port);

  std::optional<Result<void>> started;
  {
    CasklineCompositeRuntime composite(fs::path(TESSARYN_CASKLINE_HELPER_DOUBLE),
                                       fs::path(TESSARYN_ENGINE_DOUBLE), files, diagnostics,
                                       timings, probe_tcp_listener);
    g_failure_texts = 0;
    g_watching = true;
    started = composite.start(EngineKind::caskline, envelope);
    g_watching = false;
  }
  const auto folders = files.run_folders();
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = files.run_root() / folders[0];
  ASSERT_TRUE(set_immutable(folder / "pinned", false));
  fs::remove_all(folder);

  // The failure happened as meant: the helper ended with the words, and the
  // folder stayed.
  ASSERT_FALSE(diagnostics.exits.empty());
  ASSERT_NE(diagnostics.exits.back().tail.find(tessaryn::testing::kHeapMarker), std::string::npos);
  ASSERT_FALSE(*started);
  EXPECT_TRUE(started->error().starts_with("failed to remove Caskline run directory "))
      << started->error();
  EXPECT_EQ(g_failure_texts.load(), 0u) << "the dropped failure text was freed unwiped";
}

}  // namespace
}  // namespace tessaryn::runtime
