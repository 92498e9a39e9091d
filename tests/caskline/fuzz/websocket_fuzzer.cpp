// libFuzzer target for the WebSocket road as a server shapes it: the tunnel
// client's upgrade request goes to a peer in the same process (over a socket
// pair), which answers with the fuzz input, "@A@" standing for the
// Sec-WebSocket-Accept value of the request's key so that an input can get
// past the upgrade, and then ends its side. Whatever the bridge hands the SSH
// side must be the payloads of whole data messages, in order, as a plain
// frame reader finds them before the first frame a client must refuse
// (masked, reserved bits, unknown opcode, a broken fragment sequence, a
// control frame fragmented or above 125 bytes, text that is not UTF-8, or
// anything after a close). An upgrade is accepted only from a 101 reply
// carrying the right accept value, and a refusal is a clean error value.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "caskline/websocket.h"

namespace {

using namespace tessaryn::caskline;
using local_socket = asio::local::stream_protocol::socket;

void check(bool condition) {
  if (!condition) std::abort();
}

asio::io_context& runtime() {
  static asio::io_context context;
  return context;
}

std::string accept_value(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
}

std::string request_key(std::string_view request) {
  constexpr std::string_view kName = "sec-websocket-key:";
  std::string lower(request);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find(kName);
  if (at == std::string::npos) return {};
  std::size_t start = at + kName.size();
  while (start < request.size() && request[start] == ' ') ++start;
  const std::size_t end = request.find("\r\n", start);
  return std::string(request.substr(start, end - start));
}

std::string replace_all(std::string_view text, std::string_view token, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(token, at)) != std::string_view::npos; at = hit + token.size()) {
    out.append(text.substr(at, hit - at)).append(with);
  }
  return out.append(text.substr(at));
}

// The data messages a client may take from the frames, up to the first
// frame it must refuse.
std::vector<std::string> model_messages(std::string_view frames) {
  std::vector<std::string> messages;
  std::optional<std::string> partial;
  bool partial_text = false;
  std::size_t at = 0;
  while (frames.size() - at >= 2) {
    const auto b0 = static_cast<std::uint8_t>(frames[at]);
    const auto b1 = static_cast<std::uint8_t>(frames[at + 1]);
    at += 2;
    const bool fin = (b0 & 0x80) != 0;
    const unsigned opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) break;
    std::uint64_t length = b1 & 0x7F;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (frames.size() - at < extended) break;
    if (extended != 0) {
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) {
        length = (length << 8) | static_cast<std::uint8_t>(frames[at + i]);
      }
      at += extended;
    }
    if (frames.size() - at < length) break;
    const std::string_view payload = frames.substr(at, static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    if (opcode >= 8) {
      if (!fin || length > 125) break;
      if (opcode == 8) break;
      if (opcode != 9 && opcode != 10) break;
      continue;
    }
    if (opcode == 0) {
      if (!partial) break;
      partial->append(payload);
    } else if (opcode == 1 || opcode == 2) {
      if (partial) break;
      partial = std::string(payload);
      partial_text = opcode == 1;
    } else {
      break;
    }
    if (fin) {
      if (partial_text && !tessaryn::text::is_valid_utf8(*partial)) break;
      messages.push_back(std::move(*partial));
      partial.reset();
    }
  }
  return messages;
}

// One exchange: the peer's side and the tunnel client's side.
struct Exchange {
  std::string_view input;
  std::string request;
  std::string reply;
  std::optional<tessaryn::Result<void>> upgraded;
  std::string delivered;
};

Awaitable<void> serve(local_socket& server, Exchange& x) {
  error_code ec;
  char chunk[2048];
  while (x.request.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = co_await server.async_read_some(asio::buffer(chunk), CASKLINE_AWAIT_EC(ec));
    if (ec) co_return;
    x.request.append(chunk, n);
  }
  x.reply = replace_all(x.input, "@A@", accept_value(request_key(x.request)));
  co_await asio::async_write(server, asio::buffer(x.reply), CASKLINE_AWAIT_EC(ec));
  server.shutdown(local_socket::shutdown_send, ec);
  while (!ec) co_await server.async_read_some(asio::buffer(chunk), CASKLINE_AWAIT_EC(ec));
  server.close(ec);
}

Awaitable<void> upgrade(tcp::socket client, const WebSocketConfig& config, Exchange& x) {
  auto underlay = co_await run_websocket_step(std::move(client), config, std::chrono::seconds(5));
  if (!underlay) {
    x.upgraded = tessaryn::fail(std::move(underlay).error());
    co_return;
  }
  x.upgraded = tessaryn::ok();
  local_socket session(runtime());
  error_code ec;
  session.assign(asio::local::stream_protocol(), (*underlay)->release_socket(), ec);
  if (ec) co_return;
  char chunk[4096];
  for (;;) {
    const std::size_t n = co_await session.async_read_some(asio::buffer(chunk), CASKLINE_AWAIT_EC(ec));
    if (ec) break;
    x.delivered.append(chunk, n);
  }
  session.close(ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Exchange x;
  x.input = std::string_view(reinterpret_cast<const char*>(data), size);
  int pair[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  tcp::socket client(runtime());
  local_socket server(runtime());
  error_code ec;
  client.assign(tcp::v4(), pair[0], ec);
  check(!ec);
  server.assign(asio::local::stream_protocol(), pair[1], ec);
  check(!ec);

  WebSocketConfig config;
  config.host = tessaryn::crypto::SecretString("gw1.example");
  config.port = 443;
  config.path = tessaryn::crypto::SecretString("/tunnel");
  asio::co_spawn(runtime(), serve(server, x), asio::detached);
  asio::co_spawn(runtime(), upgrade(std::move(client), config, x), asio::detached);
  runtime().restart();
  runtime().run();

  check(x.request.starts_with("GET /tunnel HTTP/1.1\r\n"));
  check(x.upgraded.has_value());
  if (!*x.upgraded) {
    check(x.upgraded->error().starts_with("WebSocket upgrade failed: "));
    return 0;
  }
  check(x.reply.starts_with("HTTP/1.1 101"));
  const std::size_t head_end = x.reply.find("\r\n\r\n");
  check(head_end != std::string::npos);
  const std::string_view head = std::string_view(x.reply).substr(0, head_end);
  check(head.find(accept_value(request_key(x.request))) != std::string_view::npos);
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view name : {"\r\nupgrade:", "\r\nconnection:", "\r\nsec-websocket-accept:"}) {
    check(lower.find(name) != std::string::npos);
  }

  // The SSH side sees whole messages, a prefix of what the frames hold.
  const auto messages = model_messages(std::string_view(x.reply).substr(head_end + 4));
  std::string expected;
  bool matched = x.delivered.empty();
  for (const std::string& message : messages) {
    expected += message;
    matched = matched || expected == x.delivered;
  }
  check(matched);
  return 0;
}
