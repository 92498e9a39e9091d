#pragma once

// The three texts a Windows process start is made of (paths, the command
// line, the environment block), built by the launcher's own rules so the
// desktop application sees exactly these and no others. Texts here are UTF-8
// standing for the UTF-16 the system takes; limits count UTF-16 code units,
// and a byte that is not part of valid UTF-8 counts as the one unit of the
// U+FFFD it would become.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessaryn::launcher {

inline constexpr std::size_t kMaxPathUnits = 32767;         // the NUL included
inline constexpr std::size_t kMaxCommandLineUnits = 32766;  // before the NUL
inline constexpr std::size_t kMaxEnvironmentUnits = 32767;  // every NUL included

// UTF-16 code units of a text.
std::size_t utf16_units(std::string_view text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string as_text(std::string_view bytes);

// The path checked for NULs and length; returned without the NUL, which the
// system call adds.
Result<std::string> encode_windows_path(std::string_view path);

Result<void> append_command_argument(std::string& line, std::string_view argument);
// The program and its arguments; returned without the terminating NUL.
Result<std::string> build_desktop_command_line(std::string_view program,
                                               std::span<const std::string> arguments);

struct EnvironmentEntry {
  std::string name;
  std::string value;
  bool operator==(const EnvironmentEntry&) const = default;
};

bool environment_names_equal(std::string_view a, std::string_view b);
// Negative, zero or positive as `a` sorts before, with or after `b`.
int compare_environment_names(std::string_view a, std::string_view b);

// `system_entries` are "NAME=value" strings in the system's order.
std::vector<EnvironmentEntry> collect_inherited_environment(
    std::span<const std::string> system_entries, std::span<const std::string_view> removals);

// The whole block: "NAME=value" entries each ending in NUL, then the final
// NUL (an empty block is two NULs).
Result<std::string> build_desktop_environment_block(
    std::span<const std::string> system_entries, std::span<const EnvironmentEntry> overrides,
    std::span<const std::string_view> removals);

// The "NAME=value" entries of a block, in block order.
std::vector<std::string> environment_block_entries(std::string_view block);

}  // namespace tessaryn::launcher
