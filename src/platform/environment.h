#pragma once

// The process environment as the system hands it over: a Windows process
// reads its block, we read environ.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::platform {

// Every entry of our own environment ("NAME=value" as stored), in the order
// the system lists them.
std::vector<std::string> environment_entries();

// The value of one variable of our own environment; none when it is not
// there (a variable set to the empty text is there).
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace tessaryn::platform
