/*
 * Opens the byte stream a tunnel runs over: direct TCP, TCP through an HTTP CONNECT proxy, or a
 * WebSocket, with TLS as an option in all three. open_underlay picks the mode, gets a connected
 * socket from that mode's helper, and passes it through the TLS and WebSocket steps as configured.
 * The same helper serves as the TLS step's reconnect callback, so a second connection repeats the
 * payload or proxy exchange. Connecting and exchanging run under separate deadlines, whose expiry
 * breaks off the pending operation and is tested before its error code.
 */
#include "caskline/underlay.h"

#include <boost/asio/connect.hpp>

#include <charconv>

#include <fmt/format.h>

#include "base/system_error.h"
#include "base/text.h"
#include "caskline/io_text.h"
#include "caskline/tls.h"
#include "caskline/validation.h"
#include "caskline/websocket.h"

namespace tessaryn::caskline {

namespace {

// Expiry is worded like the system's own timeout, as the error code would speak of a cancelled
// operation.
std::string timed_out_text() { return os_error_text(ETIMEDOUT); }

// Writes every byte; `what` names the failure ("failed to write ...: {}").
Awaitable<Result<void>> write_all(tcp::socket& socket, std::string_view bytes,
                                  std::string_view what, const Deadline& deadline) {
  std::size_t done = 0;
  // A write may take part of the data: of 100 bytes, 60 may go first, and the next round offers
  // the other 40. Empty input succeeds without touching the socket.
  while (done < bytes.size()) {
    error_code ec;
    const std::size_t n = co_await socket.async_write_some(
        asio::buffer(bytes.data() + done, bytes.size() - done), CASKLINE_AWAIT_EC(ec));
    // A write that finishes just as the time runs out also counts as timed out.
    if (deadline.expired()) co_return fail(fmt::format("{}: {}", what, timed_out_text()));
    if (ec) co_return fail(fmt::format("{}: {}", what, io_error_text(ec)));
    // Without this, a write that accepts nothing and reports no error would keep the loop running
    // forever.
    if (n == 0) co_return fail(fmt::format("{}: {}", what, kWriteZeroText));
    done += n;
  }
  co_return ok();
}

// The status line is split at runs of Unicode white space.
bool is_unicode_space_token_break(std::string_view line, std::size_t i, std::size_t& width) {
  // The width is set whatever the answer, because the caller advances by it. Bytes that are not
  // valid UTF-8 count as part of a token.
  const text::Utf8Step step = text::next_utf8(line.substr(i));
  width = step.length;
  return step.valid && text::is_white_space(step.code_point);
}

// `start` is npos between tokens, so a run of spaces yields no empty token. For "HTTP/1.1  200 OK"
// and a count of 2, the first token is cut at index 8, the second starts at 10 and is cut at 13,
// and "OK" is not looked at. The views point into `line`, which must outlive them.
std::vector<std::string_view> first_tokens(std::string_view line, std::size_t count) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size() && tokens.size() < count) {
    std::size_t width = 1;
    const bool space = is_unicode_space_token_break(line, i, width);
    if (space && start != std::string_view::npos) {
      tokens.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  // Adds a token that runs to the end of the line, such as the code in "HTTP/1.1 200" with no
  // reason phrase.
  if (start != std::string_view::npos && tokens.size() < count) tokens.push_back(line.substr(start));
  return tokens;
}

// An unsigned decimal of at most 65535 with one optional leading "+".
std::optional<std::uint16_t> parse_status_code(std::string_view token) {
  // from_chars takes no plus sign, so one is removed here: "+200" reads as 200, while "++200" and
  // a lone "+" are refused.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Both tests are needed: "70000" sets the range error, whereas "200x" parses without error but
  // stops before the end.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

}  // namespace

// One call may deliver fewer bytes than the buffer holds; the end of the stream is reported
// through ec.
Awaitable<std::size_t> TcpUnderlay::read_some(asio::mutable_buffer buffer, error_code& ec) {
  co_return co_await socket_.async_read_some(buffer, CASKLINE_AWAIT_EC(ec));
}

Awaitable<std::size_t> TcpUnderlay::write_some(asio::const_buffer buffer, error_code& ec) {
  co_return co_await socket_.async_write_some(buffer, CASKLINE_AWAIT_EC(ec));
}

Awaitable<void> TcpUnderlay::shutdown_write(error_code& ec) {
  // Ends the sending direction alone, so data from the peer can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

// Gives the descriptor away: the caller must close it, and this object's socket is no longer
// usable. Operations still pending on it end as aborted. The result is -1 when the release fails.
int TcpUnderlay::release_socket() {
  error_code ec;
  const int fd = socket_.release(ec);
  return ec ? -1 : fd;
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  // A colon marks an IPv6 literal, whose own colons would blur into the port's: "::1" and 443 give
  // "[::1]:443". A host already in brackets is left as it is.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

// Name lookup and connecting share the one tcp_connect limit, so a slow lookup leaves less time
// for the connection.
Awaitable<Result<tcp::socket>> connect_tcp_endpoint(std::string host, std::uint16_t port,
                                                    UnderlayTimeouts timeouts) {
  const Executor executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  // Either operation may be pending at expiry, so both are stopped. Closing the socket, rather
  // than just cancelling, also keeps async_connect from going on to the next address.
  const Deadline deadline(executor, Clock::now() + timeouts.tcp_connect, [&] {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });

  error_code ec;
  const auto endpoints =
      co_await resolver.async_resolve(host, std::to_string(port), CASKLINE_AWAIT_EC(ec));
  if (deadline.expired()) co_return fail("transport TCP connect timed out");
  if (ec) co_return fail(fmt::format("transport TCP connect failed: {}", io_error_text(ec)));
  // Covers a lookup that reports success but yields no address, which would leave nothing to
  // connect to.
  if (endpoints.empty()) {
    co_return fail("transport TCP connect failed: could not resolve to any address");
  }
  // Tries the addresses in turn until one accepts; if none does, ec holds the error of the last
  // attempt.
  co_await asio::async_connect(socket, endpoints, CASKLINE_AWAIT_EC(ec));
  if (deadline.expired()) co_return fail("transport TCP connect timed out");
  if (ec) co_return fail(fmt::format("transport TCP connect failed: {}", io_error_text(ec)));

  // Small writes then leave at once instead of waiting for earlier data to be acknowledged.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return fail(fmt::format("failed to set TCP_NODELAY: {}", io_error_text(ec)));
  co_return std::move(socket);
}

namespace {

// The payload goes out in plain form before any TLS byte. As this is also the reconnect callback's
// work, a second connection sends it again.
Awaitable<Result<tcp::socket>> connect_direct_socket(const DirectConfig& direct,
                                                     UnderlayTimeouts timeouts) {
  auto connected =
      co_await connect_tcp_endpoint(std::string(direct.host.view()), direct.port, timeouts);
  if (!connected) co_return fail(std::move(connected).error());
  tcp::socket socket = std::move(*connected);
  if (!direct.payload.empty()) {
    // Kept in a named local because write_all works on a view of it across suspensions.
    const SecretString payload =
        render_direct_payload(direct.payload.view(), direct.host.view(), direct.port);
    // The exchange limit starts after the connection is made. Cancelling is enough to wake the
    // write; the socket then closes when the failed return destroys it.
    const Deadline deadline(co_await asio::this_coro::executor, Clock::now() + timeouts.exchange,
                            [&] {
                              error_code ignored;
                              socket.cancel(ignored);
                            });
    auto written =
        co_await write_all(socket, payload.view(), "failed to write direct payload", deadline);
    if (!written) co_return fail(std::move(written).error());
  }
  co_return std::move(socket);
}

Awaitable<Result<tcp::socket>> connect_http_connect_socket(const HttpConnectConfig& http,
                                                           UnderlayTimeouts timeouts);

// Stops at the TCP connection: TLS and the upgrade are added by open_underlay, which also needs
// this part alone for reconnecting.
Awaitable<Result<tcp::socket>> connect_websocket_socket(const WebSocketConfig& websocket,
                                                        UnderlayTimeouts timeouts) {
  co_return co_await connect_tcp_endpoint(std::string(websocket.host.view()), websocket.port,
                                          timeouts);
}

}  // namespace

// Covers the connection and its payload; use_tls is not consulted here, unlike in open_underlay.
Awaitable<Result<std::unique_ptr<UnderlayStream>>> connect_direct_underlay(
    const DirectConfig& direct, UnderlayTimeouts timeouts) {
  auto socket = co_await connect_direct_socket(direct, timeouts);
  if (!socket) co_return fail(std::move(socket).error());
  co_return std::make_unique<TcpUnderlay>(std::move(*socket));
}

std::string make_http_connect_request(std::string_view target_authority,
                                      std::string_view host_header) {
  return fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Connection: keep-alive\r\n\r\n",
                     target_authority, host_header);
}

// Judges the status line by its first two tokens; the remaining headers matter just for the UTF-8
// test.
Result<void> check_http_connect_response(std::string_view head) {
  if (!text::is_valid_utf8(head)) return fail("HTTP CONNECT response is not ASCII/UTF-8");
  // Without a line break, find returns npos and the whole head is taken as the status line.
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  const auto tokens = first_tokens(status_line, 2);
  int code = -1;  // unreadable
  if (tokens.size() >= 2) {
    if (const auto parsed = parse_status_code(tokens[1])) code = *parsed;
  }
  const bool http = !tokens.empty() && tokens[0].starts_with("HTTP/");
  // Any 2xx code opens the tunnel, so 204 passes like 200. The protocol token must fit as well:
  // "FOO 200" is refused although its code is good.
  if (http && code >= 200 && code <= 299) return ok();
  // "HTTP/1.1 407 Denied" reports 407, while a missing or unreadable code, held as -1, is reported
  // as 0.
  return fail(fmt::format("HTTP CONNECT failed with status {}", code < 0 ? 0 : code));
}

namespace {

Awaitable<Result<tcp::socket>> connect_http_connect_socket(const HttpConnectConfig& http,
                                                           UnderlayTimeouts timeouts) {
  auto connected = co_await connect_tcp_endpoint(std::string(http.proxy_host.view()),
                                                 http.proxy_port, timeouts);
  if (!connected) co_return fail(std::move(connected).error());
  tcp::socket socket = std::move(*connected);

  const std::string authority = format_host_port(http.target_host.view(), http.target_port);
  // Without a configured header, Host repeats the target: "a.test" and 443 give "a.test:443" in
  // both places. The view stays valid because `authority` lives as long as this coroutine's frame.
  const std::string request = make_http_connect_request(
      authority, http.host_header.empty() ? std::string_view(authority) : http.host_header.view());
  // One limit spans the request and the whole response, so a proxy that sends its head byte by
  // byte cannot stretch it.
  const Deadline deadline(co_await asio::this_coro::executor, Clock::now() + timeouts.exchange,
                          [&] {
                            error_code ignored;
                            socket.cancel(ignored);
                          });
  auto written =
      co_await write_all(socket, request, "failed to write HTTP CONNECT request", deadline);
  if (!written) co_return fail(std::move(written).error());

  // One byte at a time: whatever follows the head belongs to the next layer.
  std::string head;
  head.reserve(1024);
  for (;;) {
    // Tested before each read, so a head that ends exactly at the limit is still accepted; one
    // that is full without its blank line fails.
    if (head.size() >= kMaxConnectResponseHead) {
      co_return fail("HTTP CONNECT response headers are too large");
    }
    char byte = 0;
    error_code ec;
    // A proxy that closes early sets ec here, so an incomplete head does not reach the status
    // check.
    co_await asio::async_read(socket, asio::buffer(&byte, 1), CASKLINE_AWAIT_EC(ec));
    if (deadline.expired()) {
      co_return fail(fmt::format("failed to read HTTP CONNECT response: {}", timed_out_text()));
    }
    if (ec) {
      co_return fail(fmt::format("failed to read HTTP CONNECT response: {}", io_error_text(ec)));
    }
    head.push_back(byte);
    // Looking at the collected tail finds the blank line even when it arrives split over several
    // packets.
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
  }
  auto checked = check_http_connect_response(head);
  if (!checked) co_return fail(std::move(checked).error());
  co_return std::move(socket);
}

}  // namespace

// Hands out the proxied connection without TLS; tls_after_connect is not consulted here.
Awaitable<Result<std::unique_ptr<UnderlayStream>>> connect_http_connect_underlay(
    const HttpConnectConfig& http, UnderlayTimeouts timeouts) {
  auto socket = co_await connect_http_connect_socket(http, timeouts);
  if (!socket) co_return fail(std::move(socket).error());
  co_return std::make_unique<TcpUnderlay>(std::move(*socket));
}

// Yields the bare TCP connection to the WebSocket host, before any TLS or upgrade.
Awaitable<Result<std::unique_ptr<UnderlayStream>>> connect_tcp_underlay(
    const WebSocketConfig& websocket, UnderlayTimeouts timeouts) {
  auto socket = co_await connect_websocket_socket(websocket, timeouts);
  if (!socket) co_return fail(std::move(socket).error());
  co_return std::make_unique<TcpUnderlay>(std::move(*socket));
}

}  // namespace tessaryn::caskline

namespace tessaryn::caskline {

namespace {

// Adapts the TLS step's result to the type open_underlay returns: an error passes unchanged, a
// connection moves into a TlsUnderlay.
Awaitable<Result<std::unique_ptr<UnderlayStream>>> as_tls_underlay(
    Result<std::unique_ptr<TlsConnection>> tls) {
  if (!tls) co_return fail(std::move(tls).error());
  co_return std::make_unique<TlsUnderlay>(std::move(*tls));
}

}  // namespace

namespace {

// An exception out of a step (an allocation, a library's own throw) is that
// step's failure, reported with the step's text.
template <class T>
Awaitable<Result<T>> step_or_text(Awaitable<Result<T>> step, std::string_view failure_text) {
  try {
    // The await has to stand inside the try block, since an exception thrown in the step surfaces
    // when it is awaited.
    co_return co_await std::move(step);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("{}: {}", failure_text, e.what()));
  }
}

// The first two match the prefixes the steps use themselves, so a thrown error reads like a
// returned one. kTcpFailed also heads exceptions from the payload and the CONNECT exchange, which
// run within the socket step.
constexpr std::string_view kTcpFailed = "transport TCP connect failed";
constexpr std::string_view kTlsFailed = "TLS handshake failed";
constexpr std::string_view kUpgradeFailed = "WebSocket upgrade failed";

}  // namespace

// The section belonging to `mode` must be set, and `transport` must outlive the whole operation,
// because the cases and their reconnect callbacks hold references into it.
Awaitable<Result<std::unique_ptr<UnderlayStream>>> open_underlay(const TransportConfig& transport,
                                                                 UnderlayTimeouts timeouts) {
  switch (transport.mode) {
    case TransportMode::kDirect: {
      const DirectConfig& direct = *transport.direct;
      const std::string trust_key =
          format_tls_trust_key(direct.host.view(), direct.port, direct.tls_server_name.view());
      auto socket = co_await step_or_text(connect_direct_socket(direct, timeouts), kTcpFailed);
      if (!socket) co_return fail(std::move(socket).error());
      if (!direct.use_tls) co_return std::make_unique<TcpUnderlay>(std::move(*socket));
      // The reconnect callback brings fresh connect and exchange limits, and each handshake gets
      // its own. At 10 s apiece, a direct connection with a payload can thus take about 60 s when
      // both rounds are needed.
      co_return co_await as_tls_underlay(co_await step_or_text(
          run_tls_step(std::move(*socket), std::string(direct.tls_server_name.view()), trust_key,
                       [&direct, timeouts] { return connect_direct_socket(direct, timeouts); },
                       timeouts.handshake),
          kTlsFailed));
    }
    case TransportMode::kHttpConnect: {
      const HttpConnectConfig& http = *transport.http_connect;
      // The key names the target rather than the proxy, as the certificate is the target's; the
      // record stays valid when another proxy is used.
      const std::string trust_key = format_tls_trust_key(http.target_host.view(), http.target_port,
                                                         http.tls_server_name.view());
      auto socket = co_await step_or_text(connect_http_connect_socket(http, timeouts), kTcpFailed);
      if (!socket) co_return fail(std::move(socket).error());
      if (!http.tls_after_connect) co_return std::make_unique<TcpUnderlay>(std::move(*socket));
      // A new socket means a new CONNECT exchange, since the proxy's tunnel ended with the first
      // connection.
      co_return co_await as_tls_underlay(co_await step_or_text(
          run_tls_step(std::move(*socket), std::string(http.tls_server_name.view()), trust_key,
                       [&http, timeouts] { return connect_http_connect_socket(http, timeouts); },
                       timeouts.handshake),
          kTlsFailed));
    }
    case TransportMode::kWebSocket: {
      const WebSocketConfig& ws = *transport.websocket;
      const std::string trust_key =
          format_tls_trust_key(ws.host.view(), ws.port, ws.tls_server_name.view());
      auto socket = co_await step_or_text(connect_websocket_socket(ws, timeouts), kTcpFailed);
      if (!socket) co_return fail(std::move(socket).error());
      // Without TLS the upgrade runs straight on the TCP socket, and trust_key is not used.
      if (!ws.use_tls) {
        co_return co_await step_or_text(
            run_websocket_step(std::move(*socket), ws, timeouts.handshake), kUpgradeFailed);
      }
      // The connection is not wrapped in a TlsUnderlay as in the other modes, because the
      // WebSocket step takes over the TlsConnection itself.
      auto tls = co_await step_or_text(
          run_tls_step(std::move(*socket), std::string(ws.tls_server_name.view()), trust_key,
                       [&ws, timeouts] { return connect_websocket_socket(ws, timeouts); },
                       timeouts.handshake),
          kTlsFailed);
      if (!tls) co_return fail(std::move(tls).error());
      // The upgrade is passed the full handshake limit again, not what the TLS step left of it.
      co_return co_await step_or_text(run_websocket_step(std::move(*tls), ws, timeouts.handshake),
                                      kUpgradeFailed);
    }
  }
  // Reached just for a mode value outside the three cases, since each of them returns.
  co_return fail("transport mode and config sections do not match");
}

}  // namespace tessaryn::caskline
