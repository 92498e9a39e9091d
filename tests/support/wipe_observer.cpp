/*
 * Counts, through a callback set on the secret allocator, the blocks it frees and those not yet
 * zeroed.
 */
#include "wipe_observer.h"

#include <atomic>

#include "crypto/secret.h"

namespace tessaryn::testing {

namespace {
std::atomic<std::size_t> g_blocks{0};
std::atomic<std::size_t> g_bytes{0};
std::atomic<std::size_t> g_dirty{0};

void observe(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  bool dirty = false;
  for (std::size_t i = 0; i < size; ++i) dirty |= bytes[i] != 0;
  g_blocks.fetch_add(1);
  g_bytes.fetch_add(size);
  if (dirty) g_dirty.fetch_add(1);
}
}  // namespace

// The counters are cleared before the callback is set, so no early free is lost. Counters and
// callback are process-wide, so observers must not overlap.
WipeObserver::WipeObserver() {
  g_blocks = 0;
  g_bytes = 0;
  g_dirty = 0;
  crypto::set_secret_free_observer(&observe);
}
WipeObserver::~WipeObserver() { crypto::set_secret_free_observer(nullptr); }

std::size_t WipeObserver::freed_blocks() const { return g_blocks.load(); }
std::size_t WipeObserver::freed_bytes() const { return g_bytes.load(); }
std::size_t WipeObserver::dirty_blocks() const { return g_dirty.load(); }

}  // namespace tessaryn::testing
