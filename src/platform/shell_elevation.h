#pragma once

// The shell's "runas" verb: start a program with administrator rights. There
// is no elevation prompt here: a process that already runs as root starts the
// program directly, on its own (a session of its own, our environment and
// streams); any other process is refused as a declined prompt is.

#include <filesystem>
#include <string_view>

namespace tessaryn::platform {

// SE_ERR_ACCESSDENIED: what the shell answers when the prompt is declined.
inline constexpr int kShellAccessDenied = 5;

// Starts `file` with the arguments a Windows process would read from the
// command line `file` + " " + `parameters`. Answers the shell's value: above
// 32 when the program was started, 32 or less when it was not (5 when this
// process may not elevate, 2 when the file cannot be run).
int shell_execute_runas(const std::filesystem::path& file, std::string_view parameters);

}  // namespace tessaryn::platform
