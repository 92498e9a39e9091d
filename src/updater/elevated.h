#pragma once

// The outside caller's half of the update chain: waiting for the caller,
// asking for elevation, and the elevated staging of the package it handed in.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaryn::updater {

// The text to put into a Windows command line so that its parsing gives the
// argument back: unchanged when it is not empty and holds neither Unicode
// White_Space nor a double quote; otherwise quoted, with the backslashes
// before a quote or the closing quote doubled and each quote escaped.
std::string quote_elevation_argument(std::string_view text);

// Creates the folder (and those above it), refuses a link or mount point, and
// gives it to Administrators with full control for LocalSystem and
// Administrators only, through icacls.exe.
Result<void> create_protected_stage_directory(const std::filesystem::path& folder);

// Moves a stage file written under its temporary name over its final name:
// the data and the folder are flushed, so a crash leaves either the old or
// the new file under the final name.
Result<void> replace_staged_file(const std::filesystem::path& temporary,
                                 const std::filesystem::path& final_path);

}  // namespace tessaryn::updater
