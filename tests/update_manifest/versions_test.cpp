/*
 * Checks the parsers for product versions and update timestamps, both stricter than common readers
 * of such texts. One value has one accepted spelling, and each parser answers all refusals with a
 * single fixed text. Versions must also compare as numbers, since that order decides whether a
 * release is newer.
 */
#include "update_manifest/versions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tessaryn::update_manifest {
namespace {

TEST(ProductVersionTest, ReadsThreeUnsignedPartsWithoutLeadingZeros) {
  struct Row {
    std::string_view text;
    std::optional<ProductVersion> expected;
  };
  // 4294967295 is the largest 32-bit part; one more is refused rather than wrapped round to 0. A
  // lone 0 is valid, but 041 and 00 are not.
  const Row rows[] = {
      {"0.5.40", ProductVersion{0, 5, 40}},
      {"0.0.0", ProductVersion{0, 0, 0}},
      {"4294967295.1.2", ProductVersion{4294967295u, 1, 2}},
      {"4294967296.1.2", std::nullopt},
      {"0.5.041", std::nullopt},
      {"00.5.40", std::nullopt},
      {"0.5", std::nullopt},
      {"0.5.40.1", std::nullopt},
      {"v0.5.41", std::nullopt},
      {"0.5.", std::nullopt},
      {".5.40", std::nullopt},
      {"0..40", std::nullopt},
      {"0.5.4a", std::nullopt},
      {"0.5.+4", std::nullopt},
      {" 0.5.40", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto parsed = parse_product_version(row.text);
    if (row.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *row.expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), "product version is invalid");
    }
  }
}

TEST(ProductVersionTest, OrdersPartByPartAsNumbers) {
  EXPECT_LT(*parse_product_version("0.5.40"), *parse_product_version("0.5.41"));
  // Compared as text, "0.5.10" would sort before "0.5.9".
  EXPECT_LT(*parse_product_version("0.5.9"), *parse_product_version("0.5.10"));
  EXPECT_LT(*parse_product_version("0.9.99"), *parse_product_version("1.0.0"));
  EXPECT_EQ(*parse_product_version("1.2.3"), *parse_product_version("1.2.3"));
}

TEST(UpdateTimestampTest, AcceptsOnlyWholeSecondUtcOfTwentyCharacters) {
  const std::string_view valid[] = {"2026-12-14T12:00:00Z", "2024-02-29T23:59:59Z"};
  for (auto text : valid) EXPECT_TRUE(parse_update_timestamp(text).has_value()) << text;
  // Length alone does not decide: 30 February, second 60 and the space in place of T all have 20
  // characters.
  const std::string_view invalid[] = {
      "2026-12-14T12:00:00.5Z",     "2026-12-14T12:00:00+00:00", "2026-12-14T12:00:00",
      "2026-02-30T12:00:00Z",       "2026-12-14T23:59:60Z",      "2026-12-14 12:00:00Z",
      "2026-12-14T12:00:0Z",        "",
  };
  for (auto text : invalid) {
    auto parsed = parse_update_timestamp(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error(), "update timestamp is invalid");
  }
}

}  // namespace
}  // namespace tessaryn::update_manifest
