#pragma once

// The service's text log, %ProgramData%\Tessaryn\logs\vpn-service.log, kept
// within 1 MiB by rotating it into vpn-service.log.1 (newest) to .3 (oldest).
// Logging never fails towards its caller: a line that cannot be written is
// dropped.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clock.h"

namespace tessaryn::service {

inline constexpr std::uint64_t kServiceLogByteLimit = 1048576;
inline constexpr std::uint32_t kServiceLogRotatedCount = 3;
inline constexpr std::size_t kServiceLogMessageCharacters = 4096;

// Writes "<unix seconds> <message>" to the service log, re-protecting the
// product folder, the log folder and the log file first. Any thread may call
// it.
void append_service_log(std::string_view message,
                        const platform::Clock& clock = platform::system_clock());

// The line without its line feed: the seconds, one space, and the first 4096
// characters of the message with CR and LF each replaced by a space. Bytes
// that are not UTF-8 count as one character each and become U+FFFD, so the
// log stays UTF-8.
std::string format_service_log_line(std::uint64_t unix_seconds, std::string_view message);

// Appends `line` and a line feed to `path`, first rotating the file when the
// line would take it past `limit` bytes; keeps `count` rotated generations.
// Calls from all threads are serialised by one process-wide lock. The file is
// opened without following a link. Errors: "rotating log limits are invalid",
// "rotating log lock is poisoned", or the system's text for the failed step.
Result<void> append_rotating_log(const std::filesystem::path& path, std::string_view line,
                                 std::uint64_t limit, std::uint32_t count);

// `path` followed by "." and n in decimal.
std::filesystem::path format_rotated_log_path(const std::filesystem::path& path, std::uint32_t n);

}  // namespace tessaryn::service
