/*
 * Checks that wiping a TOML tree empties tables and strings in place, while arrays keep their
 * length and integers their value.
 */
#include "json/toml_wipe.h"

#include <gtest/gtest.h>

namespace tessaryn::json {
namespace {

TEST(TomlWipe, EmptiesTablesAndWipesStrings) {
  toml::table table = toml::parse(R"(
    password = "a-long-secret-password-value"
    port = 443
    [server]
    hosts = ["one-very-long-host-name.example", "two"]
    token = "x"
  )");
  toml::array& hosts = *table["server"]["hosts"].as_array();
  // A reference into the array, so the checks after the wipe look at the same string object and
  // not at a copy.
  std::string& first = hosts[0].as_string()->get();
  const std::size_t capacity = first.capacity();
  zeroize_toml_value(hosts);
  EXPECT_TRUE(first.empty());
  EXPECT_LE(first.capacity(), capacity);
  EXPECT_EQ(hosts.size(), 2u);
  // Wiped last: emptying the table ends the lives of hosts and first.
  zeroize_toml_value(table);
  EXPECT_TRUE(table.empty());
}

TEST(TomlWipe, KeepsScalars) {
  toml::table table = toml::parse("n = 5\nb = true\nf = 1.5\ns = \"x\"");
  toml::node& n = *table.get("n");
  zeroize_toml_value(n);
  EXPECT_EQ(n.value<std::int64_t>(), 5);
  drop_zeroized_toml_value(std::move(table));
}

}  // namespace
}  // namespace tessaryn::json
