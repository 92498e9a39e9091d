#include "local_pipe/pipe_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tessaryn::local_pipe {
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

}  // namespace tessaryn::local_pipe
