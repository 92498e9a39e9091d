#pragma once

// The UTF-16 order of the canonical form. The UTF-8 rules themselves are the
// shared ones of base/text.h.

#include <string_view>

namespace tessaryn::json::utf {

// Orders two valid UTF-8 texts by their UTF-16 code units, as unsigned 16-bit
// numbers, the shorter first at a common prefix. Negative, zero or positive.
int compare_utf16(std::string_view a, std::string_view b) noexcept;

}  // namespace tessaryn::json::utf
