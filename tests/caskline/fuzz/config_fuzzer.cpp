// libFuzzer target for helper.json, the file the service writes and the
// tunnel client reads: the record reader and the checks behind it. Any text
// is read or refused with a clean error value (a reading error carries its
// position, a refusal by the checks its own text), the service's one-call
// parse agrees with the two steps, and whatever is accepted holds, checked
// here again by other means, every rule the validation tests refuse.

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "base/text.h"
#include "caskline/config_reader.h"
#include "caskline/validation.h"

namespace {

using namespace tessaryn::caskline;

void check(bool condition) {
  if (!condition) std::abort();
}

bool has_any(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// The text's code points, one by one; an accepted text is UTF-8 throughout.
std::u32string code_points(std::string_view text) {
  std::u32string points;
  while (!text.empty()) {
    const tessaryn::text::Utf8Step step = tessaryn::text::next_utf8(text);
    check(step.valid);
    points.push_back(step.code_point);
    text.remove_prefix(step.length);
  }
  return points;
}

// White space is the Unicode White_Space set, the one the rules use: its 25
// code points listed here, not taken from the reader's own test of them,
// which a wrong set would pass.
constexpr char32_t kWhiteSpace[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                    0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};
static_assert(std::size(kWhiteSpace) == 25);

bool white(char32_t c) { return std::ranges::find(kWhiteSpace, c) != std::end(kWhiteSpace); }

// Something left once white space is stripped from both ends.
bool not_blank(std::string_view text) {
  const std::u32string points = code_points(text);
  return std::find_if_not(points.begin(), points.end(), white) != points.end();
}

// A host: something left, nothing a line or a word break could hide.
bool plain_host(std::string_view host) {
  const std::u32string points = code_points(host);
  return !points.empty() && std::find_if(points.begin(), points.end(), white) == points.end() &&
         points.find(U'\0') == std::u32string::npos;
}

bool one_line(std::string_view text) { return !has_any(text, std::string_view("\r\n\0", 3)); }

bool loopback_literal(std::string_view host) {
  const std::string text(host);
  unsigned char address[16] = {};
  if (::inet_pton(AF_INET, text.c_str(), address) == 1) return address[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ::inet_pton(AF_INET6, text.c_str(), address) == 1 &&
         std::string_view(reinterpret_cast<const char*>(address), 16) ==
             std::string_view(reinterpret_cast<const char*>(kLoopback6), 16);
}

void check_accepted(const CasklineClientConfig& c) {
  check(c.schema_version == 1);
  check(plain_host(c.ssh.host.view()));
  check(not_blank(c.ssh.username.view()));
  check(c.ssh.keep_alive_seconds >= 1 && c.ssh.keep_alive_seconds <= 300);
  if (c.ssh.auth.mode == SshAuthMode::kPassword) check(!c.ssh.auth.password.empty());
  if (c.ssh.auth.mode == SshAuthMode::kKey) check(!c.ssh.auth.private_key.empty());

  const TransportConfig& t = c.transport;
  check(int(t.direct.has_value()) + int(t.http_connect.has_value()) +
            int(t.websocket.has_value()) == 1);
  switch (t.mode) {
    case TransportMode::kDirect:
      check(t.direct.has_value());
      check(plain_host(t.direct->host.view()));
      check(one_line(t.direct->tls_server_name.view()));
      check(t.direct->payload.view().find('\0') == std::string_view::npos);
      break;
    case TransportMode::kHttpConnect:
      check(t.http_connect.has_value());
      check(plain_host(t.http_connect->proxy_host.view()));
      check(plain_host(t.http_connect->target_host.view()));
      check(one_line(t.http_connect->host_header.view()));
      check(one_line(t.http_connect->tls_server_name.view()));
      break;
    case TransportMode::kWebSocket:
      check(t.websocket.has_value());
      check(plain_host(t.websocket->host.view()));
      check(t.websocket->path.view().starts_with('/') && one_line(t.websocket->path.view()));
      check(one_line(t.websocket->host_header.view()));
      check(one_line(t.websocket->tls_server_name.view()));
      break;
  }
  check(loopback_literal(c.socks.listen_host.view()));
  check(c.socks.username.size() <= 255 && c.socks.password.size() <= 255);
  check(c.socks.username.empty() == c.socks.password.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto read = read_caskline_client_config(text);
  auto parsed = parse_caskline_client_config(text);
  // A byte-order mark or bytes that are not UTF-8 are never read.
  if (text.starts_with("\xEF\xBB\xBF") || !tessaryn::text::is_valid_utf8(text)) check(!read);
  if (!read) {
    check(read.error().find(" at line ") != std::string::npos);
    check(!parsed && parsed.error() == "invalid Caskline helper config: " + read.error());
    return 0;
  }
  auto validated = validate_caskline_client_config(*read);
  check(parsed.has_value() == validated.has_value());
  if (!parsed) {
    check(parsed.error() == validated.error());
    check(!parsed.error().empty() && !parsed.error().starts_with("invalid Caskline helper config"));
    return 0;
  }
  check_accepted(*parsed);

  // What was accepted reads back the same from its own written form.
  const std::string written = tessaryn::json::write_compact(*parsed);
  auto again = parse_caskline_client_config(written);
  check(again.has_value() && tessaryn::json::write_compact(*again) == written);
  return 0;
}
