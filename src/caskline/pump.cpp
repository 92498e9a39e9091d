/*
 * Copies bytes between an underlay stream and one end of a local socket pair, while the caller
 * gets the descriptor of the other end. Two detached coroutines, one for each direction, share a
 * Pump that lives until the later of them ends. Each passes an end of stream on as a half-close,
 * so the opposite direction can go on.
 */
#include <array>
#include <span>

#include <boost/asio/local/stream_protocol.hpp>

#include "caskline/underlay.h"
#include "platform/socket_io.h"

namespace tessaryn::caskline {

namespace {

using local_socket = asio::local::stream_protocol::socket;
constexpr std::size_t kPumpBuffer = 65536;

struct Pump {
  Pump(std::unique_ptr<UnderlayStream> stream, local_socket end)
      : underlay(std::move(stream)), far(std::move(end)) {}
  std::unique_ptr<UnderlayStream> underlay;
  local_socket far;
};

Awaitable<void> underlay_to_ssh(std::shared_ptr<Pump> pump) {
  std::array<char, kPumpBuffer> buffer{};
  for (;;) {
    error_code ec;
    const std::size_t n = co_await pump->underlay->read_some(asio::buffer(buffer), ec);
    if (ec || n == 0) break;
    co_await asio::async_write(pump->far, asio::buffer(buffer.data(), n), CASKLINE_AWAIT_EC(ec));
    if (ec) break;
  }
  error_code ignored;
  // Reached on end of stream and on error alike: the SSH side reads what was already sent, then an
  // end of file.
  pump->far.shutdown(local_socket::shutdown_send, ignored);
}

Awaitable<void> ssh_to_underlay(std::shared_ptr<Pump> pump) {
  std::array<char, kPumpBuffer> buffer{};
  for (;;) {
    error_code ec;
    const std::size_t n = co_await pump->far.async_read_some(asio::buffer(buffer), CASKLINE_AWAIT_EC(ec));
    if (ec || n == 0) break;
    std::size_t done = 0;
    // One call may take only a part: if 600 of 1000 bytes are accepted, the next call gets the 400
    // bytes from offset 600.
    while (done < n && !ec) {
      done += co_await pump->underlay->write_some(asio::buffer(buffer.data() + done, n - done), ec);
    }
    if (ec) {
      // The tunnel server is gone: the SSH layer learns it from its socket.
      pump->underlay->close();
      error_code ignored;
      pump->far.shutdown(local_socket::shutdown_both, ignored);
      co_return;
    }
  }
  error_code ignored;
  co_await pump->underlay->shutdown_write(ignored);
}

}  // namespace

Awaitable<std::size_t> UnderlayStream::read_some(asio::mutable_buffer, error_code& ec) {
  ec = asio::error::operation_not_supported;
  co_return 0;
}

Awaitable<std::size_t> UnderlayStream::write_some(asio::const_buffer, error_code& ec) {
  ec = asio::error::operation_not_supported;
  co_return 0;
}

Awaitable<void> UnderlayStream::shutdown_write(error_code& ec) {
  ec = asio::error::operation_not_supported;
  co_return;
}

Result<int> start_underlay_pump(std::unique_ptr<UnderlayStream> underlay, Executor executor) {
  auto pair = platform::make_socket_pair();
  if (!pair) return fail("SSH handshake failed: " + pair.error().text());
  auto& [session_end, pump_end] = *pair;
  error_code ec;
  local_socket far(executor);
  far.assign(asio::local::stream_protocol(), pump_end.get(), ec);
  // After a failed assign pump_end still owns the descriptor, so the release has to wait for this
  // check.
  if (ec) return fail("SSH handshake failed: " + ec.message());
  pump_end.release();  // the socket owns it now
  auto pump = std::make_shared<Pump>(std::move(underlay), std::move(far));
  asio::co_spawn(executor, underlay_to_ssh(pump), asio::detached);
  asio::co_spawn(executor, ssh_to_underlay(pump), asio::detached);
  // Ownership passes to the caller as a bare descriptor.
  return session_end.release();
}

}  // namespace tessaryn::caskline
