/*
 * Serves update requests over a local pipe. The loop creates the pipe server when it has none, and
 * each turn accepts a client, checks who it is, reads one request, turns it into a response and
 * writes that back. Commands act through the coordinator, which holds the state shared with the
 * check running on another thread. Caller checks and reading share one deadline, while the reply
 * gets a time limit of its own. Failures travel back up to the loop, which logs them and pauses
 * before the next turn.
 */
#include "update/update_pipe.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/text.h"
#include "local_pipe/pipe_access.h"
#include "local_pipe/pipe_watchdog.h"
#include "update/error_codes.h"

namespace tessaryn::update {

namespace {

Result<UpdateIpcResponse> start_check(const UpdateCoordinator& coordinator,
                                      const std::string& request_id,
                                      const UpdatePipeContext& context) {
  const auto generation =
      TRY(coordinator.with_state([](UpdateCoordinatorState& s) { return begin_update_check(s); }));
  // No generation means no new check was begun; the request then just gets the current status.
  if (generation) {
    // The flag goes into the coordinator's slot before the check is submitted, so that a cancel
    // arriving once the check runs reaches this check and not an earlier one.
    auto flag = std::make_shared<CancellationFlag>(false);
    TRY(coordinator.with_cancellation(
        [&](std::shared_ptr<CancellationFlag>& slot) { slot = flag; }));
    // A check that cannot run must not leave "checking" behind it forever.
    if (!context.checks.submit(coordinator, context.channel, flag, *generation)) {
      TRY(coordinator.with_state([](UpdateCoordinatorState& s) { cancel_update_state(s); }));
    }
  }
  // Read only now, so the answer shows the state after the submit, including the reset when no
  // thread could be started.
  return answer_update_status(coordinator, request_id);
}

}  // namespace

bool valid_update_request_id(std::string_view id) {
  // all_of is true for an empty range, so an empty id has to be ruled out here. 128 bytes pass,
  // 129 do not.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == '_' || c == '-';
  });
}

Result<UpdateIpcResponse> handle_update_request(const UpdateCoordinator& coordinator,
                                                std::string_view text, std::uint32_t client_pid,
                                                const UpdatePipeContext& context) {
  auto request = ipc::read_update_ipc_request(text);
  if (!request)
    return build_update_error_response(coordinator, std::nullopt, code::kInvalidRequest);
  if (request->schema_version != 1)
    return build_update_error_response(coordinator, request->request_id, code::kUnsupportedSchema);
  // An id that fails the test is not echoed: the reply carries none.
  if (!valid_update_request_id(request->request_id))
    return build_update_error_response(coordinator, std::nullopt, code::kInvalidRequestId);

  const std::string& id = request->request_id;
  switch (request->command) {
    case ipc::UpdateIpcCommand::version: {
      auto reply = TRY(coordinator.with_state([&](const UpdateCoordinatorState& s) {
        return build_update_status_response(s, id, coordinator.installed_version());
      }));
      // The version reply states schema 1 whatever build_update_status_response filled in.
      reply.ipc_schema_version = 1;
      return reply;
    }
    case ipc::UpdateIpcCommand::status:
      return answer_update_status(coordinator, id);
    case ipc::UpdateIpcCommand::prepare:
      return start_check(coordinator, id, context);
    case ipc::UpdateIpcCommand::install:
      return handle_install(coordinator, id, client_pid, context.probe_vpn_state);
    case ipc::UpdateIpcCommand::cancel:
      TRY(cancel_update(coordinator));
      return answer_update_status(coordinator, id);
  }
  // The switch has no default, so a compiler can warn about an unhandled command; only a value
  // outside the cases gets here.
  return build_update_error_response(coordinator, std::nullopt, code::kInvalidRequest);
}

Result<std::string> read_update_pipe_request(platform::PipeConnection& pipe) {
  std::string request;
  std::vector<std::byte> chunk(kMaxUpdateRequestBytes);
  for (;;) {
    std::fill(chunk.begin(), chunk.end(), std::byte{0});
    auto read = pipe.read(chunk);
    if (!read) return fail(fmt::format("ReadFile failed: {}", unsigned(read.error().os_error)));
    // Compares with the room left, which cannot underflow because request never grows past the
    // limit. With 8000 bytes held, 192 more are accepted and 193 fail.
    if (read->size > kMaxUpdateRequestBytes - request.size())
      return fail("update ipc request exceeds maximum size");
    request.append(reinterpret_cast<const char*>(chunk.data()), read->size);
    if (!read->more_data) break;
  }
  // Checked on the whole text, since one read may end in the middle of a multi-byte character.
  if (auto valid = text::check_utf8(request); !valid)
    return fail(fmt::format("update ipc request is not utf-8: {}", valid.error()));
  return request;
}

Result<void> serve_update_pipe_client(platform::PipeServer& server,
                                      const UpdateCoordinator& coordinator,
                                      const UpdatePipeContext& context,
                                      std::chrono::milliseconds watchdog) {
  auto accepted = server.accept();
  if (!accepted)
    return fail(fmt::format("ConnectNamedPipe failed: {}", unsigned(accepted.error().os_error)));
  platform::PipeConnection& pipe = **accepted;
  // The caller's checks count against the time its request has to come in:
  // a caller that makes them outlast it ends as a silent one does.
  const auto deadline = std::chrono::steady_clock::now() + watchdog;
  // Without an inspector the caller keeps the default PipeCaller. Its access has to count as a
  // refusal, because the branch for admitted callers dereferences the inspector.
  local_pipe::PipeCaller caller =
      context.inspector ? local_pipe::check_pipe_access(*context.inspector, pipe.peer(), deadline)
                        : local_pipe::PipeCaller{};
  const std::int64_t pid = pipe.peer().process_id;
  if (caller.access != local_pipe::PipeAccess::kRefused &&
      caller.access != local_pipe::PipeAccess::kOutOfTime) {
    // Keeps the later cast to 32 bits lossless: 4294967295 passes, 4294967296 and 0 fail.
    if (pid <= 0 || pid > std::int64_t(UINT32_MAX))
      return fail("GetNamedPipeClientProcessId failed: 0");
    // The client's id goes to the updater, which waits for that process to
    // end: it must be the client's, whichever account admitted it.
    caller =
        local_pipe::prove_pipe_caller(*context.inspector, pipe.peer(), std::move(caller), deadline);
  }
  // Refused as the access list would refuse it: nothing is read or
  // answered, and the next caller is served at once.
  if (caller.access == local_pipe::PipeAccess::kRefused) {
    // Reached also when prove_pipe_caller withdrew an earlier admission, which is why access is
    // tested again after it.
    pipe.disconnect();
    return ok();
  }
  if (caller.access == local_pipe::PipeAccess::kOutOfTime) {
    // Unlike a refusal this is a failed turn, so the loop logs it and pauses.
    pipe.disconnect();
    return fail(std::string(local_pipe::kPipeTimedOut));
  }

  std::string request;
  TRY(local_pipe::run_with_pipe_watchdog(pipe, deadline, [&]() -> Result<void> {
    request = TRY(read_update_pipe_request(pipe));
    return ok();
  }));
  // Runs outside both watchdogs: the time a command takes is not charged to the client's read or
  // to the reply.
  const UpdateIpcResponse response =
      TRY(handle_update_request(coordinator, request, std::uint32_t(pid), context));
  const std::string reply = ipc::encode_update_ipc_response(response);
  TRY(local_pipe::run_with_pipe_watchdog(pipe, watchdog,
                                         [&] { return write_update_pipe_reply(pipe, reply); }));
  pipe.disconnect();
  return ok();
}

void run_update_pipe_server(const std::atomic<bool>& stop_requested,
                            const UpdateCoordinator& coordinator, const UpdatePipeContext& context,
                            const UpdatePipeSettings& settings) {
  std::unique_ptr<platform::PipeServer> server;
  while (!stop_requested.load()) {
    Result<void> served = ok();
    std::string cause;
    // The server outlives a failed turn and is created only once; after a failed creation the next
    // turn tries again.
    if (!server) {
      auto created = platform::serve_pipe(settings.address, settings.stop);
      if (created) {
        server = std::move(*created);
      } else {
        auto failure = local_pipe::pipe_creation_failure(created.error());
        cause = std::move(failure.cause);
        served = fail(std::move(failure.text));
      }
    }
    // Skipped when creation failed, so that served still holds that failure for the log.
    if (server) served = serve_update_pipe_client(*server, coordinator, context, settings.watchdog);
    // The stop ends the wait for a client with a failed turn: no fault.
    if (!served && !stop_requested.load()) {
      if (!cause.empty()) settings.log(cause);
      settings.log(fmt::format("update ipc request failed: {}", served.error()));
      // Keeps a lasting failure from spinning the thread and flooding the log: at the default 100
      // ms, about ten turns a second at most.
      std::this_thread::sleep_for(settings.failed_turn_pause);
    }
  }
}

}  // namespace tessaryn::update
