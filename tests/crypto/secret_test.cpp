#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "wipe_observer.h"

namespace tessaryn::crypto {
namespace {

TEST(SecretBuffers, EveryFreedBlockIsZero) {
  testing::WipeObserver observer;
  {
    SecretBytes bytes;
    for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<std::uint8_t>(i | 1));  // regrows
    SecretString text("correct horse battery staple");
    text.append(" and more to force a larger block");
    SecretString copy = text;
    SecretString moved = std::move(copy);
    copy = SecretString("reassigned");
  }
  EXPECT_GT(observer.freed_blocks(), 3u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

TEST(SecretBuffers, WipeEmptiesAndReleases) {
  testing::WipeObserver observer;
  SecretBytes bytes(std::vector<std::uint8_t>(64, 0xAB));
  bytes.wipe();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(observer.freed_blocks(), 1u);
  EXPECT_EQ(observer.freed_bytes(), 64u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

#if defined(__x86_64__)
// Dirties `bytes` of the stack below its own stack pointer, has them wiped
// and counts the words there that are not zero, its return address aside.
// Makes no other call in between, so nothing else uses that stack; the
// sanitizer is kept from judging reads of memory no frame owns.
__attribute__((noinline, no_sanitize("address"))) std::size_t words_left_by_wipe(
    std::size_t bytes) {
  std::uintptr_t top;
  asm volatile("movq %%rsp, %0" : "=r"(top));
  auto* words = reinterpret_cast<volatile std::uint64_t*>(top - bytes);
  const std::size_t count = bytes / sizeof(std::uint64_t);
  for (std::size_t i = 0; i < count; ++i) words[i] = 0x5a5a5a5a5a5a5a5a;
  wipe_thread_residue(bytes);
  std::size_t left = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) left += words[i] != 0;
  return left;
}

// The dead stack right below the caller, where the frames of its last calls
// were, is cleared as well as the deeper part.
TEST(ThreadResidue, TheStackBelowTheCallerIsZeroed) { EXPECT_EQ(words_left_by_wipe(4096), 0u); }
#endif

}  // namespace
}  // namespace tessaryn::crypto
