// The tunnel client's heap (tessaryn_wiping_c_heap, linked here as it is into
// the client): every freed block is wiped, and the C library still ends the
// process on a block freed twice instead of handing it out twice.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(CasklineClientHeapDeathTest, ADoubleFreeAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* volatile block = std::malloc(64);
        std::free(block);
        std::free(block);
        // Unchecked, the same block would now be handed out twice.
        void* volatile first = std::malloc(64);
        void* volatile second = std::malloc(64);
        if (first == second) std::fputs("one block handed out twice\n", stderr);
      },
      "double.free");
}

TEST(CasklineClientHeapDeathTest, AReallocToZeroThenFreeAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* volatile block = std::malloc(100);
        // realloc to nothing frees the block.
        void* volatile gone = std::realloc(block, 0);
        (void)gone;
        std::free(block);
      },
      "double.free");
}

#if !defined(__SANITIZE_ADDRESS__)
// What a freed block holds once the C library has it: its cache writes its
// own two words at the start; the rest must be zero. (Read after the free on
// purpose: the cache keeps the block mapped. The sanitizer forbids the read.)
TEST(CasklineClientHeap, WipesEveryFreedBlock) {
  constexpr std::size_t kSize = 96;
  constexpr std::size_t kCacheWords = 2 * sizeof(std::uintptr_t);
  // The cache's mark, learnt as the heap learns it.
  // (Held in volatile pointers: the compiler may not follow them past free.)
  unsigned char* volatile probe = static_cast<unsigned char*>(std::malloc(kSize));
  std::memset(probe, 0, kSize);
  std::free(probe);
  std::uintptr_t mark = 0;
  std::memcpy(&mark, probe + sizeof mark, sizeof mark);
  ASSERT_NE(mark, 0u) << "the C library keeps no per-thread cache";

  struct Case {
    std::string name;
    bool carries_mark;  // a live block holding the mark's value by chance
  };
  for (const Case& c : {Case{"plain block", false}, Case{"block holding the mark", true}}) {
    SCOPED_TRACE(c.name);
    unsigned char* volatile block = static_cast<unsigned char*>(std::malloc(kSize));
    std::memset(block, 0xa5, kSize);
    if (c.carries_mark) std::memcpy(block + sizeof mark, &mark, sizeof mark);
    std::free(block);  // no abort: it was not freed before
    std::size_t left = 0;
    for (std::size_t i = kCacheWords; i < kSize; ++i) left += block[i] != 0 ? 1 : 0;
    EXPECT_EQ(left, 0u) << "bytes of the freed block were not wiped";
    // Taken again from the cache, the block is a sound one.
    void* again = std::malloc(kSize);
    EXPECT_EQ(again, static_cast<void*>(block));
    std::free(again);
  }
}
#endif

}  // namespace
