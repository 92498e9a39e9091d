#pragma once

// Proves wiping: while a WipeObserver lives, every block released by a secret
// allocator is inspected, and blocks that still hold a non-zero byte are counted.

#include <cstddef>

namespace tessaryn::testing {

class WipeObserver {
 public:
  WipeObserver();
  ~WipeObserver();
  WipeObserver(const WipeObserver&) = delete;
  WipeObserver& operator=(const WipeObserver&) = delete;

  std::size_t freed_blocks() const;
  std::size_t freed_bytes() const;
  std::size_t dirty_blocks() const;  // freed blocks that were not all zero
};

}  // namespace tessaryn::testing
