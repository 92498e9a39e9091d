#pragma once

// Secret inputs of the wipe tests: '@' in a pattern stands for the heap
// marker, and the text lives in a wiping buffer.

#include <gtest/gtest.h>

#include <string_view>

#include "crypto/secret.h"
#include "heap_marker_scan.h"
#include "json/reader.h"

namespace tessaryn::runtime::testing {

inline crypto::SecretString secret_text(std::string_view pattern) {
  crypto::SecretString text;
  for (char c : pattern) {
    if (c == '@') {
      text.append(tessaryn::testing::kHeapMarker);
    } else {
      text.push_back(c);
    }
  }
  return text;
}

inline json::JsonValue secret_json(std::string_view pattern) {
  const crypto::SecretString text = secret_text(pattern);
  auto value = json::parse_strict_secret_json(text.view());
  EXPECT_TRUE(value.has_value());
  return value ? std::move(*value) : json::JsonValue();
}

}  // namespace tessaryn::runtime::testing
