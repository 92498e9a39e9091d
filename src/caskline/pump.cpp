#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/system_error.h"
#include "caskline/underlay.h"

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
  pump->far.shutdown(local_socket::shutdown_send, ignored);
}

Awaitable<void> ssh_to_underlay(std::shared_ptr<Pump> pump) {
  std::array<char, kPumpBuffer> buffer{};
  for (;;) {
    error_code ec;
    const std::size_t n = co_await pump->far.async_read_some(asio::buffer(buffer), CASKLINE_AWAIT_EC(ec));
    if (ec || n == 0) break;
    std::size_t done = 0;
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

PipeEndUnderlay::~PipeEndUnderlay() { close(); }

Awaitable<std::size_t> PipeEndUnderlay::read_some(asio::mutable_buffer buffer, error_code& ec) {
  const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n < 0) ec = error_code(errno, boost::system::system_category());
  co_return n < 0 ? 0 : static_cast<std::size_t>(n);
}

Awaitable<std::size_t> PipeEndUnderlay::write_some(asio::const_buffer buffer, error_code& ec) {
  const ssize_t n = ::send(fd_, buffer.data(), buffer.size(), MSG_NOSIGNAL);
  if (n < 0) ec = error_code(errno, boost::system::system_category());
  co_return n < 0 ? 0 : static_cast<std::size_t>(n);
}

Awaitable<void> PipeEndUnderlay::shutdown_write(error_code& ec) {
  if (::shutdown(fd_, SHUT_WR) != 0) ec = error_code(errno, boost::system::system_category());
  co_return;
}

void PipeEndUnderlay::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<int> start_underlay_pump(std::unique_ptr<UnderlayStream> underlay, Executor executor) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail("SSH handshake failed: " + last_os_error_text());
  }
  error_code ec;
  local_socket far(executor);
  far.assign(asio::local::stream_protocol(), fds[1], ec);
  if (ec) {
    ::close(fds[0]);
    ::close(fds[1]);
    return fail("SSH handshake failed: " + ec.message());
  }
  auto pump = std::make_shared<Pump>(std::move(underlay), std::move(far));
  asio::co_spawn(executor, underlay_to_ssh(pump), asio::detached);
  asio::co_spawn(executor, ssh_to_underlay(pump), asio::detached);
  return fds[0];
}

}  // namespace tessaryn::caskline
