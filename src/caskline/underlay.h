#pragma once

// The connections that carry the SSH session: TCP to an endpoint, the direct
// underlay with its opening payload, the HTTP CONNECT underlay, and the TCP
// part of the WebSocket underlay.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "caskline/asio.h"
#include "caskline/config.h"
#include "platform/unique_fd.h"

namespace tessaryn::caskline {

// An owned byte stream to the tunnel server. Dropping it closes the
// connection beneath.
class UnderlayStream {
 public:
  virtual ~UnderlayStream() = default;
  // A stream that is only ever handed to the SSH layer as its socket (the
  // bridge's pipe end) is read and written there, never here: these answer
  // "operation not supported" unless a stream has them.
  virtual Awaitable<std::size_t> read_some(asio::mutable_buffer buffer, error_code& ec);
  virtual Awaitable<std::size_t> write_some(asio::const_buffer buffer, error_code& ec);
  virtual Awaitable<void> shutdown_write(error_code& ec);
  // Ends the connection at once; pending operations complete with an error.
  virtual void close() noexcept = 0;
  // A plain TCP connection hands its socket to the SSH layer as it is, so
  // SSH bytes need no copy through a pump; other streams answer -1 and are
  // pumped. After a successful release the stream no longer owns the socket.
  virtual int release_socket() { return -1; }
  // The strand the stream's I/O belongs to (empty for a released pipe end).
  virtual Executor executor() = 0;
};

class TcpUnderlay final : public UnderlayStream {
 public:
  explicit TcpUnderlay(tcp::socket socket) : socket_(std::move(socket)) {}
  Awaitable<std::size_t> read_some(asio::mutable_buffer buffer, error_code& ec) override;
  Awaitable<std::size_t> write_some(asio::const_buffer buffer, error_code& ec) override;
  Awaitable<void> shutdown_write(error_code& ec) override;
  void close() noexcept override {
    error_code ignored;
    socket_.close(ignored);
  }
  int release_socket() override;
  Executor executor() override { return socket_.get_executor(); }
  tcp::socket take_socket() { return std::move(socket_); }

 private:
  tcp::socket socket_;
};

// Bounds applied by the underlay functions; tests shorten them.
struct UnderlayTimeouts {
  Clock::duration tcp_connect = std::chrono::seconds(30);
  // The direct payload write and the CONNECT exchange are bounded as well,
  // so a proxy or server that stops reading or answering cannot hold the
  // session before its own handshake limits start.
  Clock::duration exchange = std::chrono::seconds(30);
  // Each TLS handshake and the WebSocket upgrade.
  Clock::duration handshake = std::chrono::seconds(30);
};

// "[host]:port" for a host with a colon not already in brackets, else
// "host:port".
std::string format_host_port(std::string_view host, std::uint16_t port);

Awaitable<Result<tcp::socket>> connect_tcp_endpoint(std::string host, std::uint16_t port,
                                                    UnderlayTimeouts timeouts = {});

Awaitable<Result<std::unique_ptr<UnderlayStream>>> connect_direct_underlay(
    const DirectConfig& direct, UnderlayTimeouts timeouts = {});

Awaitable<Result<std::unique_ptr<UnderlayStream>>> connect_http_connect_underlay(
    const HttpConnectConfig& http, UnderlayTimeouts timeouts = {});

Awaitable<Result<std::unique_ptr<UnderlayStream>>> connect_tcp_underlay(
    const WebSocketConfig& websocket, UnderlayTimeouts timeouts = {});

// The CONNECT request text for a target authority and Host header value.
std::string make_http_connect_request(std::string_view target_authority,
                                      std::string_view host_header);

// Judges a complete response head (ending in CR LF CR LF): success for an
// "HTTP/" status line with a 2xx code, else the failure text.
Result<void> check_http_connect_response(std::string_view head);

inline constexpr std::size_t kMaxConnectResponseHead = 32768;

// A socket whose other end is served inside the process (the WebSocket
// bridge); the SSH layer takes it as it is.
class PipeEndUnderlay final : public UnderlayStream {
 public:
  explicit PipeEndUnderlay(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  void close() noexcept override { fd_.reset(); }
  int release_socket() override { return fd_.release(); }
  Executor executor() override { return {}; }

 private:
  platform::UniqueFd fd_;
};

// Carries the bytes of an underlay that is no plain socket (TLS) through one
// end of a socket pair, whose other end is returned for the SSH layer. The
// pump runs on `executor`, the strand the underlay's I/O belongs to, until
// both directions have ended.
Result<int> start_underlay_pump(std::unique_ptr<UnderlayStream> underlay, Executor executor);

// The underlay of the configured mode. TLS and the WebSocket upgrade wrap the
// result of the mode's connect function here, when the section asks for them.
Awaitable<Result<std::unique_ptr<UnderlayStream>>> open_underlay(const TransportConfig& transport,
                                                                 UnderlayTimeouts timeouts = {});

}  // namespace tessaryn::caskline
