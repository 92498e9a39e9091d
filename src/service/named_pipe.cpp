#include "service/named_pipe.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/text.h"
#include "service/threads.h"

namespace tessaryn::service {
namespace {

std::span<std::byte> writable_bytes(std::vector<std::byte>& buffer) { return buffer; }

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

bool valid_probe_request_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ascii_alnum && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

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

Result<void> run_with_pipe_watchdog(platform::PipeConnection& pipe, std::chrono::milliseconds limit,
                                    const std::function<Result<void>()>& operation) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::atomic<bool> timed_out{false};
  } shared;

  std::thread watchdog = spawn_thread([&] {
    std::unique_lock lock(shared.mutex);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!shared.done) {
      if (shared.wake.wait_until(lock, deadline) == std::cv_status::timeout && !shared.done) {
        shared.timed_out.exchange(true);
        // Shutting the socket down makes the blocked call return; the turn
        // closes the connection once it has it back.
        pipe.cancel();
        return;
      }
    }
  });

  Result<void> result = operation();
  {
    std::lock_guard lock(shared.mutex);
    shared.done = true;
  }
  shared.wake.notify_all();
  watchdog.join();
  if (shared.timed_out.load()) return fail(std::string(kPipeTimedOut));
  return result;
}

Result<std::string> read_ipc_request_message(platform::PipeConnection& pipe) {
  std::string request;
  std::vector<std::byte> chunk(kRequestChunkBytes);
  bool too_large = false;
  for (;;) {
    std::fill(chunk.begin(), chunk.end(), std::byte{0});
    auto read = pipe.read(writable_bytes(chunk));
    if (!read) return fail(fmt::format("ReadFile failed: {}", unsigned(read.error().os_error)));
    // Past the limit the rest of the message is read and dropped: a client
    // still writing it would not read the rejection before it had written
    // everything.
    if (!too_large) {
      request.append(reinterpret_cast<const char*>(chunk.data()), read->size);
      too_large = request.size() > kMaxRequestBytes;
    }
    if (!read->more_data) break;
  }
  if (too_large) return fail(std::string(kRequestTooLarge));
  if (!text::check_utf8(request)) return fail(std::string(kRequestEncodingInvalid));
  return request;
}

Result<void> write_ipc_response_message(platform::PipeConnection& pipe, std::string_view reply) {
  if (auto written = pipe.write_message(bytes_of(reply)); !written) {
    return fail(fmt::format("WriteFile failed: {}", unsigned(written.error().os_error)));
  }
  if (auto flushed = pipe.flush(); !flushed) {
    return fail(fmt::format("FlushFileBuffers failed: {}", unsigned(flushed.error().os_error)));
  }
  return ok();
}

Result<platform::PipeServer*> IpcPipeEndpoint::server() {
  if (!server_) {
    auto served = platform::serve_pipe(address_);
    if (!served) return fail(fmt::format("CreateNamedPipeW failed: {}", served.error().text()));
    server_ = std::move(*served);
  }
  return server_.get();
}

Result<void> serve_ipc_connection(const IpcTurn& turn) {
  platform::PipeServer* server = TRY(turn.endpoint.server());
  auto accepted = server->accept();
  if (!accepted) {
    return fail(fmt::format("ConnectNamedPipe failed: {}", unsigned(accepted.error().os_error)));
  }
  platform::PipeConnection& pipe = **accepted;

  const platform::ClientIdentity& client = pipe.peer();
  CallerVerdict verdict = client.process_id != 0
                              ? verify_pipe_caller(turn.inspector, turn.check_executable, client)
                              : CallerVerdict::kNotInteractive;

  std::string request;
  auto read = run_with_pipe_watchdog(pipe, turn.watchdog, [&]() -> Result<void> {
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

  auto reply = turn.handler.handle(request, verdict);
  if (!reply) return fail("failed to encode IPC v3 response");
  if (reply->size() > kMaxReplyBytes) return fail("IPC v3 response exceeds maximum size");
  TRY(run_with_pipe_watchdog(pipe, turn.watchdog,
                             [&] { return write_ipc_response_message(pipe, *reply); }));
  pipe.disconnect();
  return ok();
}

Result<std::unique_ptr<platform::PipeConnection>> open_local_service_pipe(
    const platform::PipeAddress& address, const PipeTimings& timings) {
  auto deadline = std::chrono::steady_clock::now() + timings.open_deadline;
  for (;;) {
    auto connected = platform::connect_pipe(address);
    if (connected) return std::move(*connected);
    if (!connected.error().retryable || std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("failed to open local service pipe: {}", connected.error().text()));
    }
    std::this_thread::sleep_for(timings.open_retry);
  }
}

Result<std::string> read_pipe_response_text(platform::PipeConnection& pipe, std::size_t limit,
                                            std::string_view label) {
  std::string reply;
  std::vector<std::byte> chunk(kReplyChunkBytes);
  for (;;) {
    std::fill(chunk.begin(), chunk.end(), std::byte{0});
    auto read = pipe.read(writable_bytes(chunk));
    if (!read) {
      return fail(fmt::format("failed to read {} response: os error {}", label,
                              unsigned(read.error().os_error)));
    }
    if (read->size > limit - reply.size()) {
      return fail(fmt::format("{} response exceeds maximum size", label));
    }
    reply.append(reinterpret_cast<const char*>(chunk.data()), read->size);
    if (!read->more_data) break;
  }
  if (auto valid = text::check_utf8(reply); !valid) {
    return fail(fmt::format("{} response is not utf-8: {}", label, valid.error()));
  }
  return reply;
}

Result<std::string> probe_local_ipc_status(const platform::PipeAddress& address,
                                           std::string_view request_id,
                                           const PipeTimings& timings) {
  if (!valid_probe_request_id(request_id)) return fail("local IPC v3 status request id rejected");
  // The id holds no character that JSON would escape.
  std::string request = fmt::format(
      R"({{"command":"status","message_type":"request","payload":{{}},"request_id":"{}","schema_version":3}})",
      request_id);
  auto pipe = TRY(open_local_service_pipe(address, timings));
  if (!pipe->write_message(bytes_of(request))) {
    return fail("failed to write local IPC v3 status probe");
  }
  return read_pipe_response_text(*pipe, kMaxReplyBytes, "local IPC v3 status");
}

}  // namespace tessaryn::service
