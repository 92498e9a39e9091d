#pragma once

// The Unicode White_Space characters (TAB to CR, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) over
// UTF-8 text. Bytes that are no well-formed sequence count as other text.

#include <string_view>

namespace tessaryn::runtime {

// The text without white space at either end. (The tests for white space
// anywhere are the tunnel client configuration's: caskline/validation.h.)
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace tessaryn::runtime
