/*
 * Puts a header with the requested size in front of each block that the replaced operator new
 * hands out, so that operator delete knows how many bytes to scan before it frees them.
 */
#include "heap_marker_scan.h"

#include <cstdlib>
#include <cstring>
#include <new>


namespace tessaryn::testing {

std::atomic<bool> heap_marker_watching{false};
std::atomic<std::size_t> heap_marker_hits{0};

namespace {

// Two size_t wide, 16 bytes where size_t has 8, so the memory after it keeps malloc's 16-byte
// alignment; pad is there for that alone.
struct Header {
  std::size_t size;
  std::size_t pad;
};

void scan_and_free(void* p) noexcept {
  if (p == nullptr) return;
  auto* header = static_cast<Header*>(p) - 1;
  const std::size_t size = header->size;
  if (heap_marker_watching.load(std::memory_order_relaxed)) {
    const auto* bytes = static_cast<const char*>(p);
    const std::size_t n = size;
    const std::size_t m = sizeof(kHeapMarker) - 1;
    // Written as i + m <= n so that blocks shorter than the marker are skipped; n - m would wrap
    // around. With the 32-byte marker, a 40-byte block is tried at offsets 0 to 8.
    for (std::size_t i = 0; i + m <= n; ++i) {
      if (std::memcmp(bytes + i, kHeapMarker, m) == 0) {
        heap_marker_hits.fetch_add(1);
        // One hit per block, however often the marker occurs in it.
        break;
      }
    }
  }
  std::free(header);
}

void* allocate(std::size_t size) {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + (size ? size : 1)));
  if (header == nullptr) throw std::bad_alloc();
  header->size = size;
  return header + 1;
}

}  // namespace
}  // namespace tessaryn::testing

void* operator new(std::size_t size) { return tessaryn::testing::allocate(size); }
void* operator new[](std::size_t size) { return tessaryn::testing::allocate(size); }
void operator delete(void* p) noexcept { tessaryn::testing::scan_and_free(p); }
void operator delete[](void* p) noexcept { tessaryn::testing::scan_and_free(p); }
void operator delete(void* p, std::size_t) noexcept { tessaryn::testing::scan_and_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tessaryn::testing::scan_and_free(p); }
