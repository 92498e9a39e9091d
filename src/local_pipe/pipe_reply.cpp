/*
 * Sends a server's reply and words its pipe failures, naming the Windows calls in the error text
 * and adding the system's error number.
 */
#include "local_pipe/pipe_reply.h"

#include <fmt/format.h>

#include <cstddef>
#include <span>

namespace tessaryn::local_pipe {

Result<void> write_pipe_reply(platform::PipeConnection& pipe, std::string_view reply) {
  if (auto written = pipe.write_message(std::as_bytes(std::span(reply.data(), reply.size())));
      !written) {
    return fail(fmt::format("WriteFile failed: {}", unsigned(written.error().os_error)));
  }
  // Reached only after a successful write, so an error text names the first call that failed.
  if (auto flushed = pipe.flush(); !flushed) {
    return fail(fmt::format("FlushFileBuffers failed: {}", unsigned(flushed.error().os_error)));
  }
  return ok();
}

PipeCreationFailure pipe_creation_failure(const platform::PipeError& error) {
  return {fmt::format("CreateNamedPipeW failed: {}", unsigned(error.os_error)),
          fmt::format("pipe name refused: {}", error.text())};
}

}  // namespace tessaryn::local_pipe
