#pragma once

// The updater's command line: the mode, the count of arguments, the process
// id and the two input files are checked here before a mode runs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaryn::updater {

// An unsigned 32-bit decimal: an optional single "+", then ASCII digits only.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// The MSI, then the manifest, must name existing regular files (links followed).
Result<void> require_update_inputs(std::string_view msi, std::string_view manifest);

// The arguments after the program name.
Result<void> run_updater_command(std::span<const std::string> args);

// The process entry: 0 on success; otherwise the one line
// "Tessaryn update failed: <text>" on standard error and 1.
int updater_main(int argc, char** argv);

}  // namespace tessaryn::updater
