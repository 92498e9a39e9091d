#pragma once

// Proves that secrets leave no readable copy outside the wiping allocator:
// linking this library replaces the program's operator new/delete, and while
// heap_marker_watching is set every block released through operator delete is
// scanned for kHeapMarker, which only the tests' secret inputs hold.

#include <atomic>
#include <cstddef>

namespace tessaryn::testing {

// 32 bytes: longer than std::string's inline buffer, so that a plain copy of
// a secret holding it lands on the heap where the scan can see it.
inline constexpr char kHeapMarker[] = "Zq7-SECRET-MARK-4f1c9e0b7a2d6358";
static_assert(sizeof kHeapMarker - 1 == 32);
extern std::atomic<bool> heap_marker_watching;
// Released blocks that still held the marker while watching.
extern std::atomic<std::size_t> heap_marker_hits;

}  // namespace tessaryn::testing
