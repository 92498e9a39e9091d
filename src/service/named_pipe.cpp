#include "service/named_pipe.h"

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "base/text.h"
#include "local_pipe/pipe_access.h"

namespace tessaryn::service {
namespace {

Result<void> write_rejection_response(platform::PipeConnection& pipe, const IpcTurn& turn,
                                      std::string_view code, std::string_view message) {
  auto reply = turn.handler.reject(code, message);
  if (!reply) return fail("failed to encode rejected IPC v3 response");
  if (reply->size() > kMaxReplyBytes) return fail("rejected IPC v3 response exceeds maximum size");
  TRY(run_with_pipe_watchdog(pipe, turn.watchdog,
                             [&] { return write_ipc_response_message(pipe, *reply); }));
  pipe.disconnect();
  return ok();
}

}  // namespace

Result<crypto::SecretString> read_ipc_request_message(platform::PipeConnection& pipe) {
  // A request may carry the user's credentials: its bytes live only in
  // buffers that wipe themselves.
  crypto::SecretString request;
  crypto::SecretBytes chunk(kRequestChunkBytes);
  auto buffer = std::as_writable_bytes(chunk.span());
  bool too_large = false;
  for (;;) {
    auto read = pipe.read(buffer);
    if (!read) return fail(fmt::format("ReadFile failed: {}", unsigned(read.error().os_error)));
    // Past the limit the rest of the message is read and dropped: a client
    // still writing it would not read the rejection before it had written
    // everything.
    if (!too_large) {
      request.append(std::string_view(reinterpret_cast<const char*>(chunk.data()), read->size));
      too_large = request.size() > kMaxRequestBytes;
    }
    if (!read->more_data) break;
  }
  if (too_large) return fail(std::string(kRequestTooLarge));
  if (!text::check_utf8(request.view())) return fail(std::string(kRequestEncodingInvalid));
  return request;
}

std::string IpcPipeEndpoint::failed(const platform::PipeError& error) {
  auto failure = local_pipe::pipe_creation_failure(error);
  if (log_) log_(failure.cause);
  return std::move(failure.text);
}

Result<void> IpcPipeEndpoint::claim() {
  if (claim_ || server_) return ok();
  auto claimed = platform::claim_pipe_name(address_);
  if (!claimed) return fail(failed(claimed.error()));
  claim_ = std::move(*claimed);
  return ok();
}

Result<platform::PipeServer*> IpcPipeEndpoint::server() {
  if (!server_) {
    TRY(claim());
    auto served = platform::serve_pipe(std::move(claim_), stop_);
    if (!served) return fail(failed(served.error()));
    server_ = std::move(*served);
  }
  return server_.get();
}

Result<void> serve_ipc_connection(const IpcTurn& turn) {
  platform::PipeServer* server = TRY(turn.endpoint.server());
  auto accepted = server->accept();
  if (!accepted && accepted.error().os_error == ECANCELED) return ok();
  if (!accepted) {
    return fail(fmt::format("ConnectNamedPipe failed: {}", unsigned(accepted.error().os_error)));
  }
  platform::PipeConnection& pipe = **accepted;

  const platform::ClientIdentity& client = pipe.peer();
  // The caller's checks count against the time its request has to come in:
  // a caller that makes them outlast it ends as a silent one does.
  const auto deadline = std::chrono::steady_clock::now() + turn.watchdog;
  local_pipe::PipeCaller caller = local_pipe::check_pipe_access(turn.inspector, client, deadline);
  // Kept out as the access list keeps it out: nothing is read or answered,
  // and the next caller is served at once.
  if (caller.access == local_pipe::PipeAccess::kRefused) {
    pipe.disconnect();
    return ok();
  }
  if (caller.access == local_pipe::PipeAccess::kOutOfTime) {
    pipe.disconnect();
    return fail(std::string(kPipeTimedOut));
  }
  CallerVerdict verdict = client.process_id != 0
                              ? verify_pipe_caller(turn.inspector, turn.check_executable, client,
                                                   deadline, std::move(caller.process))
                              : CallerVerdict::kNotInteractive;

  crypto::SecretString request;
  auto read = run_with_pipe_watchdog(pipe, deadline, [&]() -> Result<void> {
    request = TRY(read_ipc_request_message(pipe));
    return ok();
  });
  if (!read) {
    if (read.error() == kRequestTooLarge) {
      return write_rejection_response(pipe, turn, "IPC_REQUEST_TOO_LARGE",
                                      "VPN service request is too large");
    }
    if (read.error() == kRequestEncodingInvalid) {
      return write_rejection_response(pipe, turn, "IPC_INVALID_COMMAND",
                                      "VPN service request encoding is invalid");
    }
    return fail(read.error());
  }

  auto reply = turn.handler.handle(request.view(), verdict);
  if (!reply) return fail("failed to encode IPC v3 response");
  if (reply->size() > kMaxReplyBytes) return fail("IPC v3 response exceeds maximum size");
  TRY(run_with_pipe_watchdog(pipe, turn.watchdog,
                             [&] { return write_ipc_response_message(pipe, *reply); }));
  pipe.disconnect();
  return ok();
}

}  // namespace tessaryn::service
