// The service program's own heap (tessaryn_wiping_heap, linked here as it is
// into the service) against the TOML reader, which copies parts of a string
// value into ordinary strings and frees them unwiped, on accepted documents
// too. Every block that reaches the C library's free while a check runs is
// scanned for the secret marker first: with the service's operator delete in
// place each one arrives wiped; without it the password turns up in the
// reader's freed copies.

#include <dlfcn.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "crypto/secret.h"
#include "heap_marker_scan.h"
#include "json/reader.h"
#include "runtime/trust_tunnel_config_check.h"
#include "secret_marker_text.h"
#include "wipe_observer.h"

namespace {

constexpr const char* kMarker = tessaryn::testing::kHeapMarker;
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_hits{0};

void scan(const void* block, std::size_t size) {
  const std::size_t m = sizeof(tessaryn::testing::kHeapMarker) - 1;
  const auto* bytes = static_cast<const char*>(block);
  for (std::size_t i = 0; i + m <= size; ++i) {
    if (std::memcmp(bytes + i, kMarker, m) == 0) {
      g_hits.fetch_add(1);
      return;
    }
  }
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc and free; it calls these around each. (g++ ships
// no header of its allocator interface.)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* block);

namespace {

void after_malloc(const volatile void*, std::size_t) {}

void before_free(const volatile void* block) {
  if (block == nullptr || !g_watching.load(std::memory_order_relaxed)) return;
  const void* start = const_cast<const void*>(block);
  scan(start, __sanitizer_get_allocated_size(start));
}

bool watch_frees() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(after_malloc, before_free) != 0;
  return installed;
}

}  // namespace
#else
namespace {

using FreeFunction = void (*)(void*);
FreeFunction g_c_library_free = nullptr;

// Found before main; a block freed before then (by the loader) is kept.
__attribute__((constructor(101))) void find_c_library_free() {
  g_c_library_free = reinterpret_cast<FreeFunction>(::dlsym(RTLD_NEXT, "free"));
}

bool watch_frees() { return g_c_library_free != nullptr; }

}  // namespace

// Every free of the program, the service heap's among them, passes here.
extern "C" void free(void* block) noexcept {
  if (block == nullptr) return;
  if (g_watching.load(std::memory_order_relaxed)) scan(block, ::malloc_usable_size(block));
  if (g_c_library_free != nullptr) g_c_library_free(block);
}
#endif

namespace tessaryn::runtime {
namespace {

using testing::secret_json;
using testing::secret_text;

std::size_t hits_while(const std::function<void()>& work) {
  g_hits = 0;
  g_watching = true;
  work();
  g_watching = false;
  return g_hits.load();
}

TEST(ProgramHeapWipes, TrustTunnelConfigurations) {
  // The scan sees a block the C library frees unwiped.
  ASSERT_TRUE(watch_frees());
  ASSERT_EQ(hits_while([] {
              auto* block = static_cast<char*>(std::malloc(64));
              std::memcpy(block + 8, kMarker, 32);
              std::free(block);
            }),
            1u);

  const json::JsonValue profile = secret_json(
      R"({"hostname": "tt.example", "username": "alice", "password": "@", "mtu": 1280})");
  const json::JsonValue context = secret_json(R"({"capture_ipv6": false, "default_gateway": "",
      "interface_index": 3, "interface_name": "wan", "local_proxy_port": 31884,
      "on_link_prefixes": [], "system_dns": ["udp://9.9.9.9"]})");
  const std::string document = R"(loglevel = "info"
vpn_mode = "general"

[endpoint]
hostname = "tt.example"
addresses = ["203.0.113.9:443"]
username = "alice"
password = "@"

[listener.tun]
bound_if = "3"
included_routes = ["0.0.0.0/0"]
change_system_dns = true
mtu_size = 1280
)";
  struct Case {
    std::string name;
    std::string pattern;
    bool accepted;
  };
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = document;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const Case& c : {
           Case{"as rendered", document, true},
           Case{"other password", with(R"(password = "@")", R"(password = "@@")"), false},
           Case{"escaped password", with(R"(password = "@")", R"(password = "\u0041@")"), false},
           Case{"not TOML", with(R"(password = "@")", R"(password = "@)"), false},
       }) {
    SCOPED_TRACE(c.name);
    const crypto::SecretString config = secret_text(c.pattern);
    tessaryn::testing::WipeObserver observer;
    bool accepted = false;
    EXPECT_EQ(hits_while([&] {
                accepted = check_trust_tunnel_engine_config(config.view(), profile, context);
              }),
              0u)
        << "a freed block held the password";
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(observer.dirty_blocks(), 0u);
  }
}

// The wipe keeps the C library's check: a block deleted twice ends the
// program instead of being handed out twice.
TEST(ProgramHeapDeathTest, ADoubleDeleteAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        char* volatile block = new char[64];
        delete[] block;
        delete[] block;
      },
      "double.free");
  EXPECT_DEATH(
      {
        int* volatile number = new int(7);
        delete number;
        delete number;
      },
      "double.free");
}

}  // namespace
}  // namespace tessaryn::runtime
