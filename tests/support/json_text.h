#pragma once

// A JSON value from a test's literal text; a text that does not parse fails
// the test and gives null.

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "json/reader.h"
#include "json/value.h"

namespace tessaryn::testing {

inline json::JsonValue parse(std::string_view text) {
  auto value = json::parse_strict_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::JsonValue();
}

}  // namespace tessaryn::testing
