#include "service/named_pipe.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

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

Result<void> check_utf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    unsigned char lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (width == 0) return fail(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    // Count the continuation bytes that are valid before the sequence breaks.
    std::size_t good = 1;
    while (good < width && i + good < size) {
      unsigned char next = data[i + good];
      unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++good;
    }
    if (good == width) {
      i += width;
      continue;
    }
    if (i + good == size)
      return fail(fmt::format("incomplete utf-8 byte sequence from index {}", i));
    return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i));
  }
  return ok();
}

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
  if (!check_utf8(request.view())) return fail(std::string(kRequestEncodingInvalid));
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

Result<void> IpcPipeEndpoint::claim() {
  if (claim_ || server_) return ok();
  auto claimed = platform::claim_pipe_name(address_);
  if (!claimed) {
    return fail(fmt::format("CreateNamedPipeW failed: {}", unsigned(claimed.error().os_error)));
  }
  claim_ = std::move(*claimed);
  return ok();
}

Result<platform::PipeServer*> IpcPipeEndpoint::server() {
  if (!server_) {
    TRY(claim());
    auto served = platform::serve_pipe(std::move(claim_));
    if (!served) {
      return fail(fmt::format("CreateNamedPipeW failed: {}", unsigned(served.error().os_error)));
    }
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

  crypto::SecretString request;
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

  auto reply = turn.handler.handle(request.view(), verdict);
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
  if (auto valid = check_utf8(reply); !valid) {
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
