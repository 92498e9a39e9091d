#pragma once

// What this build of the product is: the version every program reports and
// compares against, and the product's identity in signed records.

#include <string_view>

namespace tessaryn {

// Defined in product_version.cpp, never inline: every use reads the one
// literal there, which the compiler cannot fold into instructions, so a
// program holds its version as exactly one NUL-terminated text.
extern const std::string_view kProductVersion;
inline constexpr std::string_view kProductId = "app.tessaryn.desktop";

}  // namespace tessaryn
