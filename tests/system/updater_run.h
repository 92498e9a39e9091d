#pragma once

// What the updater tests share: a program run to its end with its output
// captured, and update timestamps relative to now.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace tessaryn::testing {

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

inline std::string drain_output(platform::UniqueFd fd) {
  auto read = platform::read_to_limit(fd.get(), 1 << 20);
  if (!read) return "<unreadable>";
  return std::string(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
}

inline ProgramRun run_program(const std::filesystem::path& program,
                              const std::vector<std::string>& args) {
  auto process = platform::spawn({.program = program,
                                  .arguments = args,
                                  .std_out = platform::Stdio::pipe(),
                                  .std_err = platform::Stdio::pipe()});
  if (!process) return {};
  ProgramRun run;
  run.out = drain_output(process->take_stdout());
  run.err = drain_output(process->take_stderr());
  auto ended = process->wait_for(std::chrono::seconds(60));
  if (ended && *ended) run.code = static_cast<int>(**ended);
  return run;
}

// "YYYY-MM-DDTHH:MM:SSZ", `offset_seconds` from now.
inline std::string update_timestamp(std::int64_t offset_seconds) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return format_rfc3339_utc(
             date_time_from_unix(now.time_since_epoch().count() + offset_seconds).value())
      .value();
}

}  // namespace tessaryn::testing
