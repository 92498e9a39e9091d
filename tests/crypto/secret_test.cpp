#include "crypto/secret.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessaryn::crypto
