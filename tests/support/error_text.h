#pragma once

// The error text of a Result, or "" when it holds a value, so one EXPECT_EQ
// states the expected outcome of a fallible call.

#include <string>

namespace tessaryn::testing {

template <class R>
std::string error_text(const R& result) {
  return result.has_value() ? std::string() : std::string(result.error());
}

}  // namespace tessaryn::testing
