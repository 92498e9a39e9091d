#include "caskline/websocket.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/compose.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "platform/socket_io.h"

namespace tessaryn::caskline {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using local_socket = asio::local::stream_protocol::socket;

// The connection beneath the WebSocket, TCP or TLS, behind one type: Beast's
// stream and the bridge's coroutines are compiled once, where a template over
// the two connections compiled them twice (half the tunnel client's compile
// time). A completion handler passed down loses its associated executor; the
// connection's own executor (the caller's strand) runs it all the same.
class Beneath {
 public:
  using executor_type = Executor;
  using Handler = std::move_only_function<void(error_code, std::size_t)>;
  using TeardownHandler = std::move_only_function<void(error_code)>;

  virtual ~Beneath() = default;
  virtual executor_type get_executor() = 0;
  // Ends the TCP connection at once, TLS or not.
  virtual void close(error_code& ec) = 0;
  virtual void async_teardown(beast::role_type role, TeardownHandler handler) = 0;

  // Beast writes a frame's head and payload as two buffers: both go down in
  // one call, as they did to the connection itself.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          start_write(std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers),
                                                      asio::buffer_sequence_end(buffers)),
                      Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          start_read(std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(buffers),
                                                       asio::buffer_sequence_end(buffers)),
                     Handler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  virtual void start_write(std::vector<asio::const_buffer> buffers, Handler handler) = 0;
  virtual void start_read(std::vector<asio::mutable_buffer> buffers, Handler handler) = 0;
};

// Stream is tcp::socket, or a reference to the TLS stream its TlsConnection
// keeps.
template <class Stream>
class BeneathOf final : public Beneath {
 public:
  explicit BeneathOf(Stream stream) : stream_(std::forward<Stream>(stream)) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  void close(error_code& ec) override { beast::get_lowest_layer(stream_).close(ec); }
  void async_teardown(beast::role_type role, TeardownHandler handler) override {
    using websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

 private:
  void start_write(std::vector<asio::const_buffer> buffers, Handler handler) override {
    stream_.async_write_some(std::move(buffers), std::move(handler));
  }
  void start_read(std::vector<asio::mutable_buffer> buffers, Handler handler) override {
    stream_.async_read_some(std::move(buffers), std::move(handler));
  }

  Stream stream_;
};

// Beast's response parser checks a Content-Length against its body limit,
// and then, when bytes of the body came with the head, reserves that length
// all the same: a refusal could announce more bytes than any memory holds,
// and the failed allocation would end the process. So the upgrade reply's
// head reaches Beast a byte at a time, and no body byte is there when the
// head is judged; after the head, reads pass straight through.
class HeadByByteStream {
 public:
  using next_layer_type = Beneath;
  using executor_type = Beneath::executor_type;

  explicit HeadByByteStream(std::unique_ptr<Beneath> next) : next_(std::move(next)) {}

  next_layer_type& next_layer() { return *next_; }
  const next_layer_type& next_layer() const { return *next_; }
  executor_type get_executor() { return next_->get_executor(); }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_->async_write_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (head_read_ || asio::buffer_size(buffers) == 0) {
              next_->async_read_some(buffers, std::move(self));
            } else {
              next_->async_read_some(asio::buffer(&byte_, 1), std::move(self));
            }
            return;
          }
          if (!head_read_ && !ec && n == 1) {
            asio::buffer_copy(buffers, asio::buffer(&byte_, 1));
            last_four_ = (last_four_ << 8) | byte_;
            head_read_ = last_four_ == 0x0D0A0D0A;  // CR LF CR LF
          }
          self.complete(ec, n);
        },
        token, *next_);
  }

 private:
  std::unique_ptr<Beneath> next_;
  unsigned char byte_ = 0;
  std::uint32_t last_four_ = 0;
  bool head_read_ = false;
};

// Beast's own time-outs (none are set) and the closing handshake end the
// connection beneath.
void beast_close_socket(Beneath& next) {
  error_code ignored;
  next.close(ignored);
}
template <class Handler>
void async_teardown(beast::role_type role, HeadByByteStream& stream, Handler&& handler) {
  stream.next_layer().async_teardown(role, Beneath::TeardownHandler(std::forward<Handler>(handler)));
}

// The WebSocket with whatever must outlive it (the TLS context).
struct Bridge {
  Bridge(std::unique_ptr<TlsConnection> tls_in, local_socket pipe_in, std::unique_ptr<Beneath> next)
      : tls(std::move(tls_in)), ws(std::move(next)), pipe(std::move(pipe_in)) {}
  std::unique_ptr<TlsConnection> tls;
  websocket::stream<HeadByByteStream> ws;
  local_socket pipe;
  bool ended = false;

  void end() {
    if (ended) return;
    ended = true;
    error_code ignored;
    pipe.shutdown(local_socket::shutdown_send, ignored);
  }
};

Awaitable<void> websocket_to_pipe(std::shared_ptr<Bridge> bridge) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    // Binary and text messages alike: their bytes are SSH bytes. Pings are
    // answered by the WebSocket client while it reads.
    co_await bridge->ws.async_read(buffer, CASKLINE_AWAIT_EC(ec));
    if (ec) break;
    co_await asio::async_write(bridge->pipe, buffer.data(), CASKLINE_AWAIT_EC(ec));
    if (ec) break;
    buffer.consume(buffer.size());
  }
  bridge->end();
}

Awaitable<void> pipe_to_websocket(std::shared_ptr<Bridge> bridge) {
  std::array<char, kWebSocketMessageLimit> buffer{};
  for (;;) {
    error_code ec;
    const std::size_t n =
        co_await bridge->pipe.async_read_some(asio::buffer(buffer), CASKLINE_AWAIT_EC(ec));
    if (ec || n == 0) break;
    bridge->ws.binary(true);
    co_await bridge->ws.async_write(asio::buffer(buffer.data(), n), CASKLINE_AWAIT_EC(ec));
    if (ec) break;
  }
  // The SSH side is done: close the WebSocket, then the pipe.
  error_code ignored;
  co_await bridge->ws.async_close(websocket::close_code::normal, CASKLINE_AWAIT_EC(ignored));
  bridge->end();
  bridge->pipe.close(ignored);
}

Awaitable<Result<std::unique_ptr<UnderlayStream>>> upgrade_and_bridge(
    std::shared_ptr<Bridge> bridge, platform::UniqueFd session_end,
    const WebSocketConfig& config, Clock::duration timeout) {
  auto fail_closing = [&](std::string text) {
    session_end.reset();
    return fail(std::move(text));
  };
  const std::string authority = format_host_port(config.host.view(), config.port);
  const std::string_view path = config.path.view();
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      co_return fail_closing("invalid WebSocket request: invalid uri character");
    }
  }
  if (!config.host_header.empty() && !is_valid_header_value(config.host_header.view())) {
    co_return fail_closing("invalid WebSocket Host header");
  }
  const std::string host = config.host_header.empty() ? authority : std::string(config.host_header.view());

  // Beast's default message limit stays; the upgrade asks for no
  // sub-protocol and no extension (compression is off by default).
  const Deadline deadline(co_await asio::this_coro::executor, Clock::now() + timeout, [&] {
    error_code ignored;
    beast::get_lowest_layer(bridge->ws).close(ignored);
  });
  error_code ec;
  co_await bridge->ws.async_handshake(host, std::string(path), CASKLINE_AWAIT_EC(ec));
  if (deadline.expired()) co_return fail_closing("WebSocket upgrade timed out");
  if (ec) co_return fail_closing(fmt::format("WebSocket upgrade failed: {}", ec.message()));

  const Executor executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, websocket_to_pipe(bridge), asio::detached);
  asio::co_spawn(executor, pipe_to_websocket(bridge), asio::detached);
  co_return std::make_unique<PipeEndUnderlay>(std::move(session_end));
}

// The pipe: a socket pair with 64 KiB of buffer each way.
Result<std::pair<platform::UniqueFd, platform::UniqueFd>> make_pipe() {
  auto pair = platform::make_socket_pair();
  if (!pair) return fail(fmt::format("WebSocket upgrade failed: {}", pair.error().text()));
  const int capacity = static_cast<int>(kWebSocketPipeCapacity);
  (void)platform::set_socket_buffer_sizes(pair->first.get(), capacity);
  (void)platform::set_socket_buffer_sizes(pair->second.get(), capacity);
  return std::move(*pair);
}

// The bridge's end of the pipe as an Asio socket.
local_socket bridge_end(const Executor& executor, platform::UniqueFd fd) {
  local_socket socket(executor);
  error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (!ec) fd.release();
  return socket;
}

}  // namespace

std::string make_websocket_url(const WebSocketConfig& config) {
  return fmt::format("{}://{}{}", config.use_tls ? "wss" : "ws",
                     format_host_port(config.host.view(), config.port), config.path.view());
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\t' || byte == ' ' || (byte > 0x20 && byte != 0x7F)) continue;
    return false;
  }
  return true;
}

Awaitable<Result<std::unique_ptr<UnderlayStream>>> run_websocket_step(
    tcp::socket socket, const WebSocketConfig& config, Clock::duration timeout) {
  auto pipe = make_pipe();
  if (!pipe) co_return fail(std::move(pipe).error());
  const Executor executor = socket.get_executor();
  local_socket far = bridge_end(executor, std::move(pipe->second));
  auto bridge = std::make_shared<Bridge>(nullptr, std::move(far),
                                         std::make_unique<BeneathOf<tcp::socket>>(std::move(socket)));
  co_return co_await upgrade_and_bridge(std::move(bridge), std::move(pipe->first), config, timeout);
}

Awaitable<Result<std::unique_ptr<UnderlayStream>>> run_websocket_step(
    std::unique_ptr<TlsConnection> tls, const WebSocketConfig& config, Clock::duration timeout) {
  auto pipe = make_pipe();
  if (!pipe) co_return fail(std::move(pipe).error());
  const Executor executor = tls->stream.get_executor();
  local_socket far = bridge_end(executor, std::move(pipe->second));
  auto next = std::make_unique<BeneathOf<asio::ssl::stream<tcp::socket>&>>(tls->stream);
  auto bridge = std::make_shared<Bridge>(std::move(tls), std::move(far), std::move(next));
  co_return co_await upgrade_and_bridge(std::move(bridge), std::move(pipe->first), config, timeout);
}

}  // namespace tessaryn::caskline
