#pragma once

// What this build of the product is: the version every program reports and
// compares against, and the product's identity in signed records.

#include <string_view>

namespace tessaryn {

inline constexpr std::string_view kProductVersion = "0.5.40";
inline constexpr std::string_view kProductId = "app.tessaryn.desktop";

}  // namespace tessaryn
