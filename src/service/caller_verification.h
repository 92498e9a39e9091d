#pragma once

// Which pipe callers the service serves: its own account, and the installed
// client launcher run by the user at the machine in an active session.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/named_pipe.h"
#include "platform/process_inspector.h"

namespace tessaryn::service {

enum class CallerVerdict {
  kAccepted = 0,
  kNotInteractive = 1,
  kSessionMismatch = 2,
};

// Is the caller's image the installed client launcher: its path the
// launcher's, and the running image (open at `image_fd`) the launcher's
// digest? Checked against the verified installation record of start-up.
using CallerExecutableCheck =
    std::function<Result<void>(std::string_view image_path, int image_fd)>;

// Never fails: every failure inside is a verdict. The caller's process is
// proven to be the client last, for a caller every other rule accepts, and
// the proof gives up at `deadline` (not interactive then). `process` is the
// caller's process where the pipe's access check opened it already (a
// process proven once stays proven); otherwise it is opened here.
CallerVerdict verify_pipe_caller(platform::ProcessInspector& inspector,
                                 const CallerExecutableCheck& check_executable,
                                 const platform::ClientIdentity& client,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::unique_ptr<platform::CallerProcess> process = nullptr);

}  // namespace tessaryn::service
