/*
 * Opens a pipe, writes one request as a single message and collects the one reply as checked UTF-8
 * text. The status probe retries the opening until its deadline, while the update probe connects
 * once; both then share the same reader. Failures come back as text that names the step that
 * failed.
 */
#include "local_pipe/pipe_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/text.h"

namespace tessaryn::local_pipe {
namespace {

std::span<std::byte> writable_bytes(std::vector<std::byte>& buffer) { return buffer; }

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Accepts 1 to 64 ASCII letters, digits and the marks - . : _ so the id can be pasted into the
// JSON request as it is. A quote, a backslash or any byte above 0x7F is refused.
bool valid_probe_request_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ascii_alnum && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<platform::PipeConnection>> open_local_service_pipe(
    const platform::PipeAddress& address, const PipeTimings& timings) {
  // One deadline covers all the attempts together, so a slow connect leaves less time for the next
  // one.
  auto deadline = std::chrono::steady_clock::now() + timings.open_deadline;
  for (;;) {
    auto connected = platform::connect_pipe(address, deadline);
    if (connected) return std::move(*connected);
    // An error that is not retryable ends the loop at once. The pause below is not cut to the
    // deadline, so one last attempt may begin up to about one open_retry after it.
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
    // The reply never grows past the limit, so this subtraction cannot wrap. With a limit of 65536
    // and eight full chunks of 8192 read, 0 bytes are left: one more byte fails, while an empty
    // last piece still passes.
    if (read->size > limit - reply.size()) {
      return fail(fmt::format("{} response exceeds maximum size", label));
    }
    reply.append(reinterpret_cast<const char*>(chunk.data()), read->size);
    // A message longer than the chunk arrives in pieces; more_data is set until its last piece has
    // been read.
    if (!read->more_data) break;
  }
  // Checked on the whole reply, because a character of several bytes may be split between two
  // chunks.
  if (auto valid = text::check_utf8(reply); !valid) {
    return fail(fmt::format("{} response is not utf-8: {}", label, valid.error()));
  }
  return reply;
}

Result<std::string> probe_local_ipc_status(const platform::PipeAddress& address,
                                           std::string_view request_id,
                                           const PipeTimings& timings) {
  // The id is checked before the pipe is opened, so a rejected one costs no connection.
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

Result<std::string> send_local_update_probe(const platform::PipeAddress& address,
                                            std::string_view request_id,
                                            ipc::UpdateIpcCommand command) {
  const std::string request = ipc::encode_update_ipc_request(
      {.schema_version = 1, .request_id = std::string(request_id), .command = command});
  auto pipe =
      platform::connect_pipe(address, std::chrono::steady_clock::now() + kUpdateProbeRoomWait);
  if (!pipe) return fail(fmt::format("failed to open local update pipe: {}", pipe.error().text()));
  if (auto written = (*pipe)->write_message(bytes_of(request)); !written) {
    return fail(fmt::format("failed to write local update probe: {}", written.error().text()));
  }
  return read_pipe_response_text(**pipe, kMaxReplyBytes, "local update");
}

Result<std::string> send_local_update_probe(std::string_view request_id,
                                            ipc::UpdateIpcCommand command) {
  auto address = platform::pipe_address(ipc::kUpdatePipeName);
  // Reported with the same opening words as a failed connection, so callers see one kind of
  // failure for both.
  if (!address) return fail(fmt::format("failed to open local update pipe: {}", address.error()));
  return send_local_update_probe(*address, request_id, command);
}

}  // namespace tessaryn::local_pipe
