/*
 * Tests the WebSocket transport from URL and header text up to a live bridge between a WebSocket
 * and a plain socket. A scripted server on its own thread accepts one loopback connection and
 * plays the far end. The client side keeps one runtime thread for all tests, on which it connects,
 * upgrades and then goes on moving bytes while the test works on the returned descriptor. Results
 * from the server thread reach the test through promises, so a script has to fulfil them before
 * the test can go on.
 */
#include "caskline/websocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <thread>

#include "caskline/tls.h"

namespace tessaryn::caskline {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

TEST(WebSocketUrl, FormsAndHeaderValues) {
  WebSocketConfig ws;
  ws.host = SecretString("192.0.2.9");
  ws.port = 8080;
  ws.path = SecretString("/tunnel");
  EXPECT_EQ(make_websocket_url(ws), "ws://192.0.2.9:8080/tunnel");
  ws.host = SecretString("2001:db8::2");
  // The port stays in the URL even though 443 is the default for wss.
  ws.port = 443;
  ws.path = SecretString("/t");
  ws.use_tls = true;
  EXPECT_EQ(make_websocket_url(ws), "wss://[2001:db8::2]:443/t");
  EXPECT_TRUE(is_valid_header_value("front.example:443"));
  // Space, tab and bytes above ASCII are accepted, while other control characters such as 0x01 and
  // 0x7F are not.
  EXPECT_TRUE(is_valid_header_value("a b\tc\xC3\xA9"));
  EXPECT_FALSE(is_valid_header_value("a\x01"));
  EXPECT_FALSE(is_valid_header_value("a\x7F"));
  EXPECT_EQ(format_tls_trust_key("::1", 8443, "tunnel"), "[::1]:8443|tunnel");
  // The bar stays when the server name is empty, so the key keeps its two parts.
  EXPECT_EQ(format_tls_trust_key("192.0.2.7", 443, ""), "192.0.2.7:443|");
  const std::uint8_t der[] = {1, 2, 3};
  const std::string pin = tls_certificate_fingerprint(der);
  // The prefix takes 7 characters, and a 32-byte digest in base64 without padding takes 43, which
  // makes 50. The "-" in the expected value belongs to the URL-safe alphabet.
  EXPECT_EQ(pin.size(), 50u);
  EXPECT_EQ(pin, "SHA256:A5BYxvLAy0ksUzsKTRTvd8wPeKvMztUofYShogEc-4E");
}

// A scripted server on loopback, one connection, run on its own thread.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(tcp::socket)> script)
      : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      tcp::socket socket(context_);
      error_code ec;
      acceptor_.accept(socket, ec);
      // The script owns the socket, so the connection closes when the script returns unless it
      // moved the socket elsewhere.
      if (!ec) script(std::move(socket));
    });
  }
  ~ScriptedServer() {
    error_code ec;
    acceptor_.close(ec);
    // Waits for the script to finish, so whatever it captured by reference has to be declared
    // before the server.
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

WebSocketConfig config_for(std::uint16_t port, std::string_view host_header = "") {
  WebSocketConfig ws;
  ws.host = SecretString("127.0.0.1");
  ws.port = port;
  ws.path = SecretString("/tunnel");
  ws.host_header = SecretString(host_header);
  return ws;
}

// Connects, upgrades, and hands back the SSH side's socket (or the error);
// the bridge keeps running on the runtime's thread until the test ends.
class Client {
 public:
  Client() : thread_([this] { runtime_.run(); }) {}
  ~Client() {
    // Dropping the work guard alone would let run() go on until every bridge had ended. The stop
    // makes it return without waiting for them.
    work_.reset();
    runtime_.stop();
    thread_.join();
  }
  // Blocks the calling thread until the coroutine is done, which keeps ws and the promise alive
  // while the runtime thread uses them.
  Result<int> upgrade(const WebSocketConfig& ws, Clock::duration timeout = 2s) {
    std::promise<Result<int>> done;
    asio::co_spawn(asio::make_strand(runtime_), connect_and_upgrade(ws, timeout),
                   [&](std::exception_ptr, Result<int> result) { done.set_value(std::move(result)); });
    return done.get_future().get();
  }

 private:
  static Awaitable<Result<int>> connect_and_upgrade(const WebSocketConfig& ws, Clock::duration timeout) {
    tcp::socket socket(co_await asio::this_coro::executor);
    error_code ec;
    // The address is always loopback. The configured host only shapes the request.
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), ws.port),
                                  CASKLINE_AWAIT_EC(ec));
    auto underlay = co_await run_websocket_step(std::move(socket), ws, timeout);
    if (!underlay) co_return fail(underlay.error());
    // Ownership of the descriptor passes to the caller, who has to close it. The other end stays
    // with the bridge.
    co_return (*underlay)->release_socket();
  }

  asio::io_context runtime_;
  // Keeps run() from returning while no upgrade is in progress.
  asio::executor_work_guard<asio::io_context::executor_type> work_{runtime_.get_executor()};
  // Declared last because the thread starts in the initialiser list and uses runtime_ at once.
  std::thread thread_;
};

Result<int> upgrade(const WebSocketConfig& ws, Clock::duration timeout = 2s) {
  // Shared by all calls and destroyed at program exit, so a bridge outlives the call that opened
  // it.
  static Client client;
  return client.upgrade(ws, timeout);
}

// want is a minimum, not a maximum, since one recv may bring more. A silence of 2 seconds, an
// error or the end of the stream returns what has arrived so far.
std::string read_some(int fd, std::size_t want) {
  std::string data;
  while (data.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  return data;
}

TEST(WebSocketStep, UpgradeFailures) {
  {
    ScriptedServer server([](tcp::socket s) {
      std::string request(1024, '\0');
      error_code ec;
      s.read_some(asio::buffer(request), ec);
      asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")), ec);
      // Holds the connection open so that the client meets the answer and not a close.
      std::this_thread::sleep_for(200ms);
    });
    const auto result = upgrade(config_for(server.port()));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("WebSocket upgrade failed: ")) << result.error();
  }
  {
    // A refusal announcing a body larger than any memory, with its first
    // bytes in the same segment, is refused as too large, never allocated.
    ScriptedServer server([](tcp::socket s) {
      std::string request(1024, '\0');
      error_code ec;
      s.read_some(asio::buffer(request), ec);
      asio::write(s, asio::buffer(std::string(
          "HTTP/1.1 200 OK\r\nContent-Length: 888888888888888\r\n\r\n888880\r\n\r\n")), ec);
      std::this_thread::sleep_for(200ms);
    });
    const auto result = upgrade(config_for(server.port()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "WebSocket upgrade failed: body limit exceeded");
  }
  {
    // The server stays silent for 600 ms, well past the 200 ms limit.
    ScriptedServer server([](tcp::socket) { std::this_thread::sleep_for(600ms); });
    EXPECT_EQ(upgrade(config_for(server.port()), 200ms).error(), "WebSocket upgrade timed out");
  }
  {
    ScriptedServer server([](tcp::socket) {});
    WebSocketConfig ws = config_for(server.port());
    ws.path = SecretString("/a b");
    EXPECT_EQ(upgrade(ws).error(), "invalid WebSocket request: invalid uri character");
    // The server accepts only once, but its acceptor is still listening, so this second connection
    // is completed by the system. The bad header is found before any reply is needed.
    ws = config_for(server.port(), "bad\x01host");
    EXPECT_EQ(upgrade(ws).error(), "invalid WebSocket Host header");
  }
}

TEST(WebSocketStep, BridgeCarriesBytesBothWays) {
  // These promises come before the server so that they outlive its thread, which fulfils them.
  std::promise<std::string> host_seen;
  std::promise<std::vector<std::size_t>> sizes_seen;
  std::promise<std::string> pong_seen;
  ScriptedServer server([&](tcp::socket s) {
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    boost::beast::http::request<boost::beast::http::empty_body> request;
    boost::beast::flat_buffer buffer;
    // The request is read by hand so that its Host can be recorded. The accept below then has to
    // be given the parsed request, because its bytes are already consumed.
    boost::beast::http::read(ws.next_layer(), buffer, request);
    host_seen.set_value(std::string(request[boost::beast::http::field::host]));
    ws.accept(request);
    // A text message and a binary one reach the SSH side alike.
    ws.text(true);
    ws.write(asio::buffer(std::string("SSH-2.0-text\r\n")));
    ws.binary(true);
    ws.write(asio::buffer(std::string("\x01\x02")));
    // A ping is answered with a pong carrying the same payload.
    ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong_seen.set_value(std::string(payload));
    });
    ws.ping(websocket::ping_data("p"));
    // SSH output of 100000 bytes arrives in messages of at most 32768 bytes.
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    while (total < 100000) {
      boost::beast::flat_buffer message;
      error_code ec;
      ws.read(message, ec);
      // Leaving the loop still publishes the sizes, so the test fails on them and does not wait
      // forever.
      if (ec) break;
      sizes.push_back(message.size());
      total += message.size();
    }
    sizes_seen.set_value(sizes);
    error_code ec;
    ws.close(websocket::close_code::normal, ec);
  });

  const auto fd = upgrade(config_for(server.port(), "front.example"));
  ASSERT_TRUE(fd.has_value()) << fd.error();
  EXPECT_EQ(host_seen.get_future().get(), "front.example");
  // The two messages hold 14 and 2 bytes and arrive as one run of 16, without message boundaries.
  EXPECT_EQ(read_some(*fd, 16), std::string("SSH-2.0-text\r\n\x01\x02"));
  const std::string output(100000, 'x');
  // MSG_NOSIGNAL turns a closed connection into an error return, where SIGPIPE would end the test
  // program.
  ASSERT_EQ(::send(*fd, output.data(), output.size(), MSG_NOSIGNAL), static_cast<ssize_t>(output.size()));
  const auto sizes = sizes_seen.get_future().get();
  // Three full messages carry 98304 bytes, so 100000 need at least a fourth.
  EXPECT_GE(sizes.size(), 4u);
  for (const std::size_t size : sizes) EXPECT_LE(size, kWebSocketMessageLimit);
  auto pong = pong_seen.get_future();
  // The bounded wait makes a missing pong a failure and not a hang.
  ASSERT_EQ(pong.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(pong.get(), "p");
  // The server's close ends the SSH side's stream.
  EXPECT_EQ(read_some(*fd, 1), "");
  ::close(*fd);
}

}  // namespace
}  // namespace tessaryn::caskline
