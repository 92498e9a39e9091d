#pragma once

// Who may open the service's pipes. On Windows both carry the access list
// "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)": the service's own account,
// Administrators and interactive users, and no confined process (the list
// names no container). Any other account cannot open them, so it is never
// read or answered. Here every account can connect to the socket, and this
// check stands in for the list before anything is read.

#include <chrono>
#include <memory>

#include "platform/named_pipe.h"
#include "platform/process_inspector.h"

namespace tessaryn::local_pipe {

enum class PipeAccess {
  // Kept out: disconnected unread and unanswered, with no log line and no
  // pause, however long its checks took.
  kRefused,
  // Admitted for what its process says, which could not be proven to be the
  // client's in the connection's time: ended as a silent caller is.
  kOutOfTime,
  kServiceAccount,
  kAdministrator,
  // A user of an interactive logon session, not confined, whose process is
  // proven to be the client.
  kInteractiveUser,
};

struct PipeCaller {
  PipeAccess access = PipeAccess::kRefused;
  // The caller's process where the check opened it (an interactive user's),
  // for the pipe's further questions.
  std::unique_ptr<platform::CallerProcess> process;
};

// The service's account and administrators are admitted by the
// connection's credentials alone. Any other caller is admitted only for what
// the process with its id says (not confined, in a logon session of the
// interactive class): questions whose cost no caller sets, each of which
// refuses when it fails. Only then is that process proven to be the client,
// the one step whose cost the caller sets, by `deadline`.
PipeCaller check_pipe_access(platform::ProcessInspector& inspector,
                             const platform::ClientIdentity& client,
                             std::chrono::steady_clock::time_point deadline);

// The last step for a caller the list admits (`admitted`), and the one every
// pipe takes for it: its process (opened by the client's id when `admitted`
// holds none) is proven to be the client by `deadline`. Proven, the caller
// keeps its access and the process; otherwise it is kept out, or out of time
// once the deadline has passed. A process that cannot be opened is kept out,
// however late: it was never looked at, so it never outlasted anything.
PipeCaller prove_pipe_caller(platform::ProcessInspector& inspector,
                             const platform::ClientIdentity& client, PipeCaller admitted,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace tessaryn::local_pipe
