#pragma once

// The relaunch after an update: the launcher waits until the newly installed
// service reports the target version on the update pipe, then starts the
// installed launcher (which starts the new desktop application) and ends
// without waiting for it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/update_records.h"
#include "platform/clock.h"

namespace tessaryn::launcher {

inline constexpr std::string_view kRelaunchRequestId = "desktop-relaunch-version";
inline constexpr std::chrono::seconds kRelaunchWaitLimit{600};
inline constexpr std::chrono::seconds kRelaunchProbePause{1};
inline constexpr std::chrono::seconds kRelaunchStartPause{2};

// Three non-empty runs of ASCII digits joined by "."; a text rule, so
// "00.5.40" passes and lower versions too, only the running "0.5.40" itself
// does not.
Result<void> check_relaunch_target(std::string_view target);

// The update pipe's reply as the launcher reads it: leniently (members it
// does not know are skipped whatever their value; absent and null optional
// members are alike), but a repeated member, a missing required one, a value
// of the wrong kind, an integer written with a fraction or an exponent, or
// anything but white space after the value fails it. Object or ten-element
// array form.
Result<ipc::UpdateIpcResponse> read_update_ipc_response(std::string_view text);

// One version request with this id over the machine's update pipe, opened
// once: the reply text or the error.
Result<std::string> probe_update_service_version(std::string_view request_id);

// <Program Files>/Tessaryn/Client/Tessaryn.exe, <Program Files> from
// ProgramW6432, else ProgramFiles (present and empty counts as present).
Result<std::filesystem::path> installed_launcher_path();

// Starts the program with no argument, our environment, folder and streams,
// in no job of ours, and does not wait for it.
Result<void> start_installed_launcher(const std::filesystem::path& launcher);

// What the wait depends on, so that tests can run the 600 s in milliseconds.
struct RelaunchSeams {
  const platform::Clock& clock;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Result<std::string>(std::string_view request_id)> probe;
  std::function<Result<void>(const std::filesystem::path&)> start;
};
RelaunchSeams system_relaunch_seams();

Result<void> relaunch_after_update(std::string_view target, const RelaunchSeams& seams);
Result<void> relaunch_after_update(std::string_view target);

}  // namespace tessaryn::launcher
