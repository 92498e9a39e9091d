#pragma once

// The process environment as the system hands it over: a Windows process
// reads its block, we read environ.

#include <string>
#include <vector>

namespace tessaryn::platform {

// Every entry of our own environment ("NAME=value" as stored), in the order
// the system lists them.
std::vector<std::string> environment_entries();

}  // namespace tessaryn::platform
