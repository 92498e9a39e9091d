#pragma once

// What the service's pipe and the update pipe do alike on the server side:
// their reply, and how they say that a pipe could not be made.

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/named_pipe.h"

namespace tessaryn::local_pipe {

// One message of the whole reply, then the flush; the error names the
// failed call and its code.
Result<void> write_pipe_reply(platform::PipeConnection& pipe, std::string_view reply);

// A pipe its server could not make, or whose name it could not take: the
// fixed failure text, which carries only the system's error number, and the
// cause (which folder or lock file stood in the way, and why), which the
// server logs on a line of its own before it.
struct PipeCreationFailure {
  std::string text;
  std::string cause;
};
PipeCreationFailure pipe_creation_failure(const platform::PipeError& error);

}  // namespace tessaryn::local_pipe
