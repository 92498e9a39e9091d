/*
 * Checks how a tunnel's first connection is opened, from the text of an HTTP CONNECT exchange up
 * to real sockets on loopback. The pure helpers are tested on strings alone. The socket tests pair
 * a scripted peer, which runs on its own thread and plays proxy or server, with a coroutine runner
 * that opens an underlay and reads the first bytes after it. The peer's port has to be read before
 * the configuration is built, and its recorded input is then compared with the exact bytes
 * expected on the wire.
 */
#include "caskline/underlay.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tessaryn::caskline {
namespace {

using namespace std::chrono_literals;

TEST(FormatHostPort, Forms) {
  EXPECT_EQ(format_host_port("2001:db8::1", 443), "[2001:db8::1]:443");
  // A host that already has brackets keeps them as they are, so the result has one pair and not
  // "[[::1]]:8443".
  EXPECT_EQ(format_host_port("[::1]", 8443), "[::1]:8443");
  EXPECT_EQ(format_host_port("gw1", 22), "gw1:22");
  EXPECT_EQ(format_host_port("192.0.2.7", 0), "192.0.2.7:0");
}

// The CONNECT target and the Host value are separate arguments, which is what lets a Host override
// leave the target alone.
TEST(HttpConnect, RequestText) {
  EXPECT_EQ(make_http_connect_request(format_host_port("2001:db8::1", 443), "[2001:db8::1]:443"),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Connection: keep-alive\r\n\r\n");
}

// A head passes when it is valid text, starts with an upper-case "HTTP/" version and has a status
// in the 200s: 204 and 299 pass, 300 does not. A status that cannot be parsed is reported as 0.
// That covers letters in the number, a missing number, two plus signs and 65536, which is one more
// than 16 bits hold. A wrong protocol name still reports the number found, so "ICY 200 OK" fails
// with status 200.
TEST(HttpConnect, ResponseHeads) {
  struct Case {
    const char* head;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
      {"HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n", nullptr},
      {"HTTP/1.1 204 No Content\r\n\r\n", nullptr},
      {"HTTP/1.1 +200 OK\r\n\r\n", nullptr},
      {"HTTP/1.1\t200\tOK\r\n\r\n", nullptr},
      {"HTTP/2 299\r\n\r\n", nullptr},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP CONNECT failed with status 407"},
      {"HTTP/1.1 2OO OK\r\n\r\n", "HTTP CONNECT failed with status 0"},
      {"ICY 200 OK\r\n\r\n", "HTTP CONNECT failed with status 200"},
      {"http/1.1 200 OK\r\n\r\n", "HTTP CONNECT failed with status 200"},
      {"\r\n\r\n", "HTTP CONNECT failed with status 0"},
      {"HTTP/1.1\r\n\r\n", "HTTP CONNECT failed with status 0"},
      {"HTTP/1.1 65536 x\r\n\r\n", "HTTP CONNECT failed with status 0"},
      {"HTTP/1.1 ++200\r\n\r\n", "HTTP CONNECT failed with status 0"},
      {"HTTP/1.1 300 Moved\r\n\r\n", "HTTP CONNECT failed with status 300"},
      {"HTTP/1.1 200 \xFF\r\n\r\n", "HTTP CONNECT response is not ASCII/UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const auto result = check_http_connect_response(c.head);
    if (c.error == nullptr) {
      // The streamed error is evaluated only when the expectation fails, so error() is not called
      // on an accepted head.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // ASSERT leaves the whole test at the first wrongly accepted head, because the next line
      // needs an error to compare.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A scripted peer on loopback: records what it receives, sends a fixed
// answer, then keeps the connection open for a while.
class ScriptedPeer {
 public:
  // The acceptor is already listening on a port picked by the system before the thread starts, so
  // a client can connect even if accept has not been reached yet. A read_until_bytes of 0 means
  // that only a blank line ends the reading.
  explicit ScriptedPeer(std::string answer, std::size_t read_until_bytes = 0)
      : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The answer is moved into the lambda because the constructor's parameter is gone by the time
    // the thread uses it.
    thread_ = std::thread([this, answer = std::move(answer), read_until_bytes] {
      tcp::socket socket(context_);
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string received;
      char chunk[4096];
      // Reading stops at the end of a request head or, if a count was given, once that many bytes
      // are in. The count is for payloads that have no blank line.
      while (received.find("\r\n\r\n") == std::string::npos &&
             (read_until_bytes == 0 || received.size() < read_until_bytes)) {
        const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        received.append(chunk, n);
      }
      // The input is published before the answer is sent, so a client that has seen the answer can
      // fetch it without a further wait.
      received_.set_value(received);
      asio::write(socket, asio::buffer(answer), ec);
      // Closing only after 300 ms gives two tests their meaning: a shorter client timeout fires
      // first, while a longer one sees the end of the stream.
      std::this_thread::sleep_for(300ms);
    });
  }
  ~ScriptedPeer() {
    error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // A promise gives out its future once, so this can be called only once per peer.
  std::string received() { return received_.get_future().get(); }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::promise<std::string> received_;
  std::thread thread_;
};

// Runs one underlay function; on success reads what arrives first after it.
template <class Make>
Result<std::string> open_and_read(Make make) {
  asio::io_context context;
  // The detached completion drops exceptions, so a coroutine that throws leaves this text as the
  // outcome.
  Result<std::string> outcome = fail("not run");
  asio::co_spawn(
      asio::make_strand(context),
      [&]() -> Awaitable<void> {
        auto underlay = co_await make();
        if (!underlay) {
          outcome = fail(underlay.error());
          co_return;
        }
        char buffer[64];
        error_code ec;
        const std::size_t n = co_await (*underlay)->read_some(asio::buffer(buffer), ec);
        // A read error after a successful open counts as success with an empty string, so only
        // failures to open turn into errors.
        outcome = std::string(buffer, ec ? 0 : n);
      },
      asio::detached);
  context.run();
  return outcome;
}

// With an empty host_header the request repeats the target, as in "Host: [2001:db8::1]:443".
HttpConnectConfig http_config(std::uint16_t proxy_port, std::string_view target, std::string_view host_header = "") {
  HttpConnectConfig http;
  http.proxy_host = SecretString("127.0.0.1");
  http.proxy_port = proxy_port;
  http.target_host = SecretString(target);
  http.target_port = 443;
  http.host_header = SecretString(host_header);
  return http;
}

TEST(HttpConnect, BytesAfterTheHeadBelongToTheTunnel) {
  // Head and first tunnel bytes go out in one write, so they can arrive in one read. What was read
  // past the blank line must be handed on, or the SSH banner would be lost.
  ScriptedPeer proxy("HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-x");
  const auto config = http_config(proxy.port(), "2001:db8::1");
  const auto first = open_and_read([&] { return connect_http_connect_underlay(config); });
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, "SSH-2.0-x");
  EXPECT_EQ(proxy.received(),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Connection: keep-alive\r\n\r\n");
}

TEST(HttpConnect, HostHeaderOverrideKeepsTheTarget) {
  ScriptedPeer proxy("HTTP/1.1 200 OK\r\n\r\n");
  const auto config = http_config(proxy.port(), "gw1", "front.example");
  const auto first = open_and_read([&] { return connect_http_connect_underlay(config); });
  EXPECT_EQ(proxy.received(),
            "CONNECT gw1:443 HTTP/1.1\r\nHost: front.example\r\nProxy-Connection: keep-alive\r\n\r\n");
}

TEST(HttpConnect, RefusalsAndLimits) {
  {
    ScriptedPeer proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    const auto config = http_config(proxy.port(), "gw1");
    EXPECT_EQ(open_and_read([&] { return connect_http_connect_underlay(config); }).error(),
              "HTTP CONNECT failed with status 407");
  }
  {
    ScriptedPeer proxy("HTTP/1.1 200 OK\r\n");  // then silence, then close
    const auto config = http_config(proxy.port(), "gw1");
    // The end of the stream arrives after the peer's 300 ms pause, so the default exchange timeout
    // has to be longer than that.
    EXPECT_EQ(open_and_read([&] { return connect_http_connect_underlay(config); }).error(),
              "failed to read HTTP CONNECT response: unexpected end of file");
  }
  {
    // The fixed text takes 24 bytes, 20 before the filler and 4 for the blank line, so the head is
    // exactly 32768 bytes and still accepted. The bytes after it do not count towards the limit.
    std::string head = "HTTP/1.1 200 OK\r\nX: " + std::string(32768 - 24, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), 32768u);
    ScriptedPeer proxy(head + "tail");
    const auto config = http_config(proxy.port(), "gw1");
    const auto first = open_and_read([&] { return connect_http_connect_underlay(config); });
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, "tail");
  }
  {
    // The 40020 bytes hold no blank line, so the size limit has to end the read.
    ScriptedPeer proxy("HTTP/1.1 200 OK\r\nX: " + std::string(40000, 'a'));
    const auto config = http_config(proxy.port(), "gw1");
    EXPECT_EQ(open_and_read([&] { return connect_http_connect_underlay(config); }).error(),
              "HTTP CONNECT response headers are too large");
  }
  {
    ScriptedPeer proxy("HTTP/1.1 200 OK\r\n");  // never completes the head
    UnderlayTimeouts timeouts;
    // 100 ms is below the peer's 300 ms pause, so the timeout is reached before the close.
    timeouts.exchange = 100ms;
    const auto config = http_config(proxy.port(), "gw1");
    EXPECT_EQ(open_and_read([&] { return connect_http_connect_underlay(config, timeouts); }).error(),
              "failed to read HTTP CONNECT response: Connection timed out (os error 110)");
  }
}

TEST(DirectUnderlay, PayloadIsSentExpandedBeforeAnythingElse) {
  ScriptedPeer server("hello", 0);
  DirectConfig direct;
  direct.host = SecretString("127.0.0.1");
  direct.port = server.port();
  direct.payload = SecretString("GET / HTTP/1.1[crlf]Host: [host]:[port][crlf][crlf]");
  const auto first = open_and_read([&] { return connect_direct_underlay(direct); });
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(server.received(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n");
  EXPECT_EQ(*first, "hello");
}

TEST(TcpConnect, Failures) {
  asio::io_context scratch;
  tcp::acceptor bound(scratch, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t closed_port = bound.local_endpoint().port();
  // Closing the acceptor frees a port that was just in use, so a connection to it is very likely
  // refused.
  bound.close();
  DirectConfig direct;
  direct.host = SecretString("127.0.0.1");
  direct.port = closed_port;
  EXPECT_EQ(open_and_read([&] { return connect_direct_underlay(direct); }).error(),
            "transport TCP connect failed: Connection refused (os error 111)");
  direct.port = 0;
  // Only the prefix is compared, since the rest of the text comes from the system or the resolver.
  EXPECT_TRUE(open_and_read([&] { return connect_direct_underlay(direct); }).error().starts_with(
      "transport TCP connect failed: "));
  // A label longer than DNS allows fails inside the resolver, so no query
  // leaves the machine.
  direct.host = SecretString(std::string(64, 'a') + ".invalid");
  direct.port = 22;
  EXPECT_TRUE(open_and_read([&] { return connect_direct_underlay(direct); }).error().starts_with(
      "transport TCP connect failed: "));
}

TEST(OpenUnderlay, TlsWithoutServerNameFailsAfterConnecting) {
  // "hi" has no blank line, so the count of 2 ends the peer's read.
  ScriptedPeer server("", 2);
  TransportConfig transport;
  transport.mode = TransportMode::kDirect;
  transport.direct.emplace();
  transport.direct->host = SecretString("127.0.0.1");
  transport.direct->port = server.port();
  transport.direct->payload = SecretString("hi");
  transport.direct->use_tls = true;
  // The peer still receives the payload, which shows that it is sent before the missing TLS name
  // is noticed.
  EXPECT_EQ(open_and_read([&] { return open_underlay(transport); }).error(), "TLS server name is required");
  EXPECT_EQ(server.received(), "hi");
}

}  // namespace
}  // namespace tessaryn::caskline
