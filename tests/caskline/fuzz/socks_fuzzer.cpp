// libFuzzer target for what a local SOCKS5 client and an HTTP proxy send the
// tunnel client. The first byte picks the road: the SOCKS5 greeting, the
// username/password sub-negotiation (the configured pair is "user"/"pass")
// and the CONNECT request, read by the real coroutines from one end of a
// socket pair whose other end holds the rest of the input; or the HTTP
// CONNECT reply, answered by a proxy on loopback to the real underlay and
// judged alone as a head. Each is compared with a plain model of the
// protocol: the same acceptance, the same bytes written back, the same
// destination, and every refusal a clean error value.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "caskline/socks_flow.h"
#include "caskline/underlay.h"

namespace {

using namespace tessaryn::caskline;
using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
  if (!condition) std::abort();
}

asio::io_context& runtime() {
  static asio::io_context context;
  return context;
}

void run_to_end() {
  runtime().restart();
  runtime().run();
}

// ---- SOCKS5

struct SocksModel {
  bool negotiated = false;
  std::optional<SocksDestination> destination;  // when the request is accepted
  std::optional<Bytes> address_v6;              // the 16 bytes of an IPv6 destination
  Bytes reply;                                  // what the server writes
};

SocksModel model_socks(std::span<const std::uint8_t> in, bool auth_required) {
  SocksModel m;
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> std::optional<std::span<const std::uint8_t>> {
    if (in.size() - at < n) return std::nullopt;
    auto part = in.subspan(at, n);
    at += n;
    return part;
  };
  auto greeting = take(2);
  if (!greeting || (*greeting)[0] != 5 || (*greeting)[1] == 0) return m;
  auto methods = take((*greeting)[1]);
  if (!methods) return m;
  const std::uint8_t required = auth_required ? 2 : 0;
  bool offered = false;
  for (const std::uint8_t method : *methods) offered = offered || method == required;
  if (!offered) {
    m.reply = {5, 255};
    return m;
  }
  m.reply = {5, required};
  if (auth_required) {
    auto version = take(1);
    if (!version || (*version)[0] != 1) return m;
    auto field = [&]() -> std::optional<std::string> {
      auto length = take(1);
      if (!length) return std::nullopt;
      auto bytes = take((*length)[0]);
      if (!bytes) return std::nullopt;
      return std::string(bytes->begin(), bytes->end());
    };
    auto user = field();
    if (!user) return m;
    auto password = field();
    if (!password) return m;
    const bool match = *user == "user" && *password == "pass";
    m.reply.insert(m.reply.end(), {1, static_cast<std::uint8_t>(match ? 0 : 1)});
    if (!match) return m;
  }
  m.negotiated = true;

  auto head = take(4);
  if (!head || (*head)[0] != 5 || (*head)[1] != 1 || (*head)[2] != 0) return m;
  SocksDestination destination;
  switch ((*head)[3]) {
    case 1: {
      auto a = take(4);
      if (!a) return m;
      destination.host = std::to_string((*a)[0]) + "." + std::to_string((*a)[1]) + "." +
                         std::to_string((*a)[2]) + "." + std::to_string((*a)[3]);
      break;
    }
    case 3: {
      auto length = take(1);
      if (!length) return m;
      auto name = take((*length)[0]);
      if (!name) return m;
      destination.host.assign(name->begin(), name->end());
      if (destination.host.empty() || !tessaryn::text::is_valid_utf8(destination.host) ||
          destination.host.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        return m;
      }
      break;
    }
    case 4: {
      auto a = take(16);
      if (!a) return m;
      m.address_v6 = Bytes(a->begin(), a->end());
      break;
    }
    default: return m;
  }
  auto port = take(2);
  if (!port) return m;
  destination.port = static_cast<std::uint16_t>(((*port)[0] << 8) | (*port)[1]);
  if (destination.port == 0) return m;
  m.destination = std::move(destination);
  return m;
}

// An RFC 5952 text: the same address, lower case, "::" at most once, and
// dotted only for an IPv4-mapped address.
void check_ipv6_text(const std::string& host, const Bytes& address) {
  unsigned char parsed[16] = {};
  check(::inet_pton(AF_INET6, host.c_str(), parsed) == 1);
  check(Bytes(parsed, parsed + 16) == address);
  check(host.find_first_of("ABCDEF") == std::string::npos);
  check(host.find("::") == host.rfind("::"));
  const bool mapped = Bytes(address.begin(), address.begin() + 12) ==
                      Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  check(mapped == (host.find('.') != std::string::npos));
}

void fuzz_socks(std::span<const std::uint8_t> in, bool auth_required) {
  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  // The input is far below the pair's buffer: it is all there, then its end.
  check(::send(pair[0], in.data(), in.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(in.size()));
  ::shutdown(pair[0], SHUT_WR);

  tcp::socket server(runtime());
  error_code ec;
  server.assign(tcp::v4(), pair[1], ec);
  check(!ec);
  SocksAuthSettings auth;
  if (auth_required) {
    SocksConfig socks;
    socks.username = tessaryn::crypto::SecretString("user");
    socks.password = tessaryn::crypto::SecretString("pass");
    auth = make_socks_auth_settings(socks);
  }
  std::optional<tessaryn::Result<void>> negotiated;
  std::optional<tessaryn::Result<SocksDestination>> request;
  asio::co_spawn(
      runtime(),
      [&]() -> Awaitable<void> {
        negotiated = co_await negotiate_socks_auth(server, auth);
        if (*negotiated) request = co_await read_socks_request(server);
      },
      asio::detached);
  run_to_end();
  server.close(ec);

  Bytes written;
  std::uint8_t chunk[512];
  for (ssize_t n; (n = ::recv(pair[0], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
    written.insert(written.end(), chunk, chunk + n);
  }
  ::close(pair[0]);

  const SocksModel model = model_socks(in, auth_required);
  check(negotiated.has_value());
  check(negotiated->has_value() == model.negotiated);
  if (!*negotiated) check(!negotiated->error().empty());
  check(written == model.reply);
  if (!model.negotiated) return;
  check(request.has_value());
  check(request->has_value() == model.destination.has_value());
  if (!*request) {
    check(!request->error().empty());
    return;
  }
  check((*request)->port == model.destination->port);
  if (model.address_v6) {
    check_ipv6_text((*request)->host, *model.address_v6);
  } else {
    check((*request)->host == model.destination->host);
  }
}

// ---- HTTP CONNECT

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The head's verdict where its status line is ASCII: the first word begins
// "HTTP/", the second is a decimal of at most 65535 (one "+" allowed) from
// 200 to 299.
std::optional<bool> model_head(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  for (const char c : line) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
    while (i < line.size() && ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2 || !words[0].starts_with("HTTP/")) return false;
  std::string_view code = words[1];
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : code) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 200 && value <= 299;
}

void fuzz_connect_reply(std::string_view reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  const std::optional<std::string_view> head =
      end == std::string_view::npos ? std::nullopt : std::optional(reply.substr(0, end + 4));

  if (head) {
    const auto judged = check_http_connect_response(*head);
    if (!tessaryn::text::is_valid_utf8(*head)) {
      check(!judged && judged.error() == "HTTP CONNECT response is not ASCII/UTF-8");
    } else if (const auto expected = model_head(*head)) {
      check(judged.has_value() == *expected);
    }
    if (judged) {
      check(head->starts_with("HTTP/") || ascii_space((*head)[0]) ||
            static_cast<unsigned char>((*head)[0]) >= 0x80);
    } else if (judged.error() != "HTTP CONNECT response is not ASCII/UTF-8") {
      check(judged.error().starts_with("HTTP CONNECT failed with status "));
    }
  }

  // The same bytes from a proxy on loopback, through the underlay's reader.
  static tcp::acceptor acceptor(runtime(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HttpConnectConfig http;
  http.proxy_host = tessaryn::crypto::SecretString("127.0.0.1");
  http.proxy_port = acceptor.local_endpoint().port();
  http.target_host = tessaryn::crypto::SecretString("gw1");
  http.target_port = 22;
  std::string request;
  asio::co_spawn(
      runtime(),
      [&]() -> Awaitable<void> {
        tcp::socket peer(runtime());
        error_code ec;
        co_await acceptor.async_accept(peer, CASKLINE_AWAIT_EC(ec));
        if (ec) co_return;
        char chunk[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const std::size_t n = co_await peer.async_read_some(asio::buffer(chunk), CASKLINE_AWAIT_EC(ec));
          if (ec) co_return;
          request.append(chunk, n);
        }
        co_await asio::async_write(peer, asio::buffer(reply), CASKLINE_AWAIT_EC(ec));
        peer.shutdown(tcp::socket::shutdown_send, ec);
        while (!ec) co_await peer.async_read_some(asio::buffer(chunk), CASKLINE_AWAIT_EC(ec));
      },
      asio::detached);
  std::optional<tessaryn::Result<std::unique_ptr<UnderlayStream>>> opened;
  asio::co_spawn(
      runtime(),
      [&]() -> Awaitable<void> {
        auto underlay = co_await connect_http_connect_underlay(http);
        // The proxy waits for the end of the stream.
        if (underlay) (*underlay)->close();
        opened = std::move(underlay);
      },
      asio::detached);
  run_to_end();

  check(request == "CONNECT gw1:22 HTTP/1.1\r\nHost: gw1:22\r\nProxy-Connection: keep-alive\r\n\r\n");
  check(opened.has_value());
  check(opened->has_value() == (head && check_http_connect_response(*head).has_value()));
  if (!head) check(opened->error().starts_with("failed to read HTTP CONNECT response: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: fuzz_socks(rest, false); break;
    case 1: fuzz_socks(rest, true); break;
    case 2: fuzz_connect_reply(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())); break;
  }
  return 0;
}
