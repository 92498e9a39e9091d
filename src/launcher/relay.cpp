/*
 * Passes requests from the desktop application to the service pipe and the answers back, strictly
 * one at a time. run_desktop_relay owns both stream ends, lets relay_frames loop until the input
 * ends or a step fails, closes the ends and then waits for the application or stops it. A request
 * the service does not answer costs only an empty reply frame and the loop goes on. A malformed
 * request frame or a failed write ends the relay, and the application with it.
 */
#include "launcher/relay.h"

#include <cerrno>
#include <cstdint>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/file_io.h"
#include "platform/named_pipe.h"

namespace tessaryn::launcher {
namespace {

// Only a view: the text must outlive every use of the returned span.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Fills the buffer completely; false at end of input or on a read failure.
bool read_exactly(int fd, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    // One read may return fewer bytes than asked for, so the span shrinks by what came until
    // nothing is left to fill.
    auto got = platform::read_some(fd, buffer);
    if (!got || *got == 0) return false;
    buffer = buffer.subspan(*got);
  }
  return true;
}

// A type of its own lets the variant tell the end of the stream from a payload.
enum class FrameEnd { clean };

// The next request, a clean end of the stream, or the relay's error.
Result<std::variant<std::string, FrameEnd>> read_request_frame(int reader) {
  std::byte length_bytes[4];
  // The first byte is read alone to tell an end between frames, which is normal, from an end
  // inside one: a stream that stops after two length bytes is an error.
  auto first = platform::read_some(reader, std::span(length_bytes, 1));
  if (!first) {
    if (first.error().code == EPIPE) return FrameEnd::clean;
    return fail(first.error().text());
  }
  if (*first == 0) return FrameEnd::clean;
  if (!read_exactly(reader, std::span(length_bytes + 1, 3))) {
    return fail("Desktop relay frame length is incomplete");
  }
  std::uint32_t length = 0;
  // Goes from the highest byte down to undo the little-endian order: 2C 01 00 00 gives 0, 0, 1 and
  // then 0x12C, which is 300.
  for (int i = 3; i >= 0; --i) length = (length << 8) | std::to_integer<std::uint32_t>(length_bytes[i]);
  // Must come before the allocation below, because four length bytes can claim almost 4 GiB. A
  // length of exactly kMaxRelayRequestBytes passes.
  if (length == 0 || length > kMaxRelayRequestBytes) {
    return fail("Desktop relay request length rejected");
  }
  std::string payload(length, '\0');
  if (!read_exactly(reader, std::as_writable_bytes(std::span(payload)))) {
    return fail("Desktop relay request is incomplete");
  }
  if (!text::is_valid_utf8(payload)) return fail("Desktop relay request encoding rejected");
  return payload;
}

// Each request is answered before the next frame is read, so replies go out in request order,
// which a change to parallel forwarding would break.
Result<void> relay_frames(int reader, int writer, const local_pipe::PipeTimings& timings) {
  for (;;) {
    auto frame = TRY(read_request_frame(reader));
    if (std::holds_alternative<FrameEnd>(frame)) return ok();
    auto reply = send_service_ipc_request(std::get<std::string>(frame), timings);
    if (reply) {
      TRY(write_relay_frame(writer, bytes_of(*reply), kMaxRelayReplyBytes));
    } else {
      // The error text is dropped here; the application learns only that this request got no
      // answer.
      TRY(write_relay_frame(writer, {}, 0));
    }
  }
}

std::string step_text(const Result<void>& step) { return step ? "ok" : step.error(); }

// Makes sure a failed relay never leaves the application running.
std::string stop_application(platform::Process& application, std::string error) {
  Result<void> kill_step = [&]() -> Result<void> {
    // Asks first whether the application has already ended, so that a process that is gone is not
    // killed and no needless kill error is reported.
    auto ended = application.try_wait();
    if (!ended) return fail(ended.error().text());
    if (ended->has_value()) return ok();
    if (auto killed = application.kill(); !killed) return fail(killed.error().text());
    return ok();
  }();
  Result<void> wait_step = [&]() -> Result<void> {
    auto ended = application.wait();
    if (!ended) return fail(ended.error().text());
    return ok();
  }();
  // The relay's own error stays first in either case; the outcome of both steps is added only if
  // one of them failed.
  if (kill_step && wait_step) return error;
  return fmt::format("{}; desktop cleanup failed (kill: {}, wait: {})", error, step_text(kill_step),
                     step_text(wait_step));
}

}  // namespace

Result<void> write_relay_frame(int reply_writer, std::span<const std::byte> payload,
                               std::size_t max_length) {
  // Tested before any byte goes out, so an oversized reply leaves no partial frame behind.
  if (payload.size() > max_length) return fail("Desktop relay response length rejected");
  auto length = static_cast<std::uint32_t>(payload.size());
  std::byte length_bytes[4];
  for (int i = 0; i < 4; ++i) length_bytes[i] = std::byte((length >> (8 * i)) & 0xFF);
  if (auto written = platform::write_all(reply_writer, length_bytes); !written) {
    return fail(written.error().text());
  }
  // If this write fails, the length is already out and the stream is out of step, so no further
  // frame may follow; relay_frames stops on this error.
  if (auto written = platform::write_all(reply_writer, payload); !written) {
    return fail(written.error().text());
  }
  return ok();
}

Result<std::string> send_service_ipc_request(std::string_view request,
                                             const local_pipe::PipeTimings& timings) {
  // Requests from relay_frames already meet these limits; the test covers callers that come here
  // directly.
  if (request.empty() || request.size() > kMaxRelayRequestBytes) {
    return fail("local IPC v3 request size rejected");
  }
  auto address = platform::pipe_address(local_pipe::kServicePipeName);
  if (!address) return fail(address.error());
  auto pipe = TRY(local_pipe::open_local_service_pipe(*address, timings));
  if (!pipe->write_message(bytes_of(request))) return fail("failed to write local IPC v3 request");
  return local_pipe::read_pipe_response_text(*pipe, kMaxRelayReplyBytes, "local IPC v3");
}

Result<void> run_desktop_relay(platform::UniqueFd request_reader,
                               platform::UniqueFd reply_writer, platform::Process& application,
                               const local_pipe::PipeTimings& timings) {
  Result<void> relayed;
  if (!request_reader) {
    relayed = fail("Desktop relay request handle is unavailable");
  } else if (!reply_writer) {
    relayed = fail("Desktop relay response handle is unavailable");
  } else {
    // A write to an application that has gone must come back as an error,
    // not end the launcher.
    platform::block_broken_pipe_signal_on_this_thread();
    relayed = relay_frames(request_reader.get(), reply_writer.get(), timings);
  }
  // Both ends are closed before any waiting. An application blocked on reading its standard input
  // could otherwise never see the end of it, and the wait below would hang.
  request_reader.reset();
  reply_writer.reset();
  if (!relayed) return fail(stop_application(application, relayed.error()));
  auto code = application.wait();
  if (!code) return fail(code.error().text());
  // A clean end of the stream is not enough for success: the exit code has to be 0 as well.
  if (*code != 0) return fail("Tessaryn desktop process exited with an error");
  return ok();
}

}  // namespace tessaryn::launcher
