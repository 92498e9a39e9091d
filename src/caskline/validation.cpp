#include "caskline/validation.h"

#include <array>

#include <fmt/format.h>

#include "platform/tcp_listener.h"

namespace tessaryn::caskline {

namespace {

bool is_whitespace_code_point(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point at `i` and moves past it. Bytes that are no
// well-formed sequence are taken one by one as themselves; they never name a
// white-space character above U+007F, so the rules stay safe on them.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto continuation = [&](std::size_t k) {
    return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  };
  auto cont = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F);
  };
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(1)) {
    const std::uint32_t cp = ((b0 & 0x1Fu) << 6) | cont(1);
    i += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && continuation(1) && continuation(2)) {
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    if (cp >= 0x800) {
      i += 3;
      return cp;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
    const std::uint32_t cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    if (cp >= 0x10000) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return b0 < 0x80 ? b0 : 0xFFFD;
}

Result<void> invalid(std::string_view label) { return fail(fmt::format("{} is invalid", label)); }

Result<void> validate_direct(const DirectConfig& direct) {
  TRY(validate_config_host(direct.host.view(), "direct host"));
  TRY(validate_config_text(direct.tls_server_name.view(), "direct TLS server name"));
  if (contains_nul_byte(direct.payload.view())) return fail("direct payload contains NUL");
  return ok();
}

Result<void> validate_http_connect(const HttpConnectConfig& http) {
  TRY(validate_config_host(http.proxy_host.view(), "HTTP proxy host"));
  TRY(validate_config_host(http.target_host.view(), "HTTP CONNECT target"));
  TRY(validate_config_text(http.host_header.view(), "HTTP CONNECT Host"));
  TRY(validate_config_text(http.tls_server_name.view(), "HTTP CONNECT TLS server name"));
  return ok();
}

Result<void> validate_websocket(const WebSocketConfig& ws) {
  TRY(validate_config_host(ws.host.view(), "WebSocket host"));
  const std::string_view path = ws.path.view();
  if (path.empty() || path.front() != '/' || contains_any_char(path, '\r', '\n', '\0')) {
    return fail("WebSocket path is invalid");
  }
  TRY(validate_config_text(ws.host_header.view(), "WebSocket Host"));
  TRY(validate_config_text(ws.tls_server_name.view(), "WebSocket TLS server name"));
  return ok();
}

Result<void> validate_transport(const TransportConfig& transport) {
  const bool direct = transport.direct.has_value();
  const bool http = transport.http_connect.has_value();
  const bool ws = transport.websocket.has_value();
  switch (transport.mode) {
    case TransportMode::kDirect:
      TRY(check_transport_sections(direct, !http && !ws));
      return validate_direct(*transport.direct);
    case TransportMode::kHttpConnect:
      TRY(check_transport_sections(http, !direct && !ws));
      return validate_http_connect(*transport.http_connect);
    case TransportMode::kWebSocket:
      TRY(check_transport_sections(ws, !direct && !http));
      return validate_websocket(*transport.websocket);
  }
  return fail("transport mode and config sections do not match");
}

// An IP literal as written: dotted-decimal IPv4 or IPv6 text form, no
// brackets, zone or port.
enum class ListenHostKind { kNotAnAddress, kLoopback, kOther };

ListenHostKind classify_listen_host(std::string_view host) {
  const auto address = platform::ip_endpoint(host, 0);
  if (!address) return ListenHostKind::kNotAnAddress;
  static constexpr std::array<std::uint8_t, 16> kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1};
  const bool loopback =
      address->ipv6 ? address->address == kIpv6Loopback : address->address[0] == 127;
  return loopback ? ListenHostKind::kLoopback : ListenHostKind::kOther;
}

void replace_all(SecretString& text, std::string_view token, std::string_view replacement) {
  const std::string_view source = text.view();
  if (source.find(token) == std::string_view::npos) return;
  SecretString out;
  out.reserve(source.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = source.find(token, at)) != std::string_view::npos;
       at = hit + token.size()) {
    out.append(source.substr(at, hit - at));
    out.append(replacement);
  }
  out.append(source.substr(at));
  text = std::move(out);
}

}  // namespace

bool contains_unicode_whitespace(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (is_whitespace_code_point(next_code_point(text, i))) return true;
  }
  return false;
}

bool is_blank_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_whitespace_code_point(next_code_point(text, i))) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b1 < low || b1 > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool contains_nul_byte(std::span<const std::uint8_t> bytes) noexcept {
  for (const std::uint8_t b : bytes) {
    if (b == 0) return true;
  }
  return false;
}

bool contains_nul_byte(std::string_view text) noexcept {
  return text.find('\0') != std::string_view::npos;
}

bool contains_any_char(std::string_view text, char a, char b, char c) noexcept {
  for (const char ch : text) {
    if (ch == a || ch == b || ch == c) return true;
  }
  return false;
}

Result<void> validate_config_host(std::string_view text, std::string_view label) {
  // A text free of white space is its own trimmed form, so "empty after
  // trimming" reduces to "empty".
  if (text.empty() || contains_nul_byte(text) || contains_unicode_whitespace(text)) {
    return invalid(label);
  }
  return ok();
}

Result<void> validate_config_text(std::string_view text, std::string_view label) {
  if (contains_any_char(text, '\0', '\n', '\r')) return invalid(label);
  return ok();
}

Result<void> check_transport_sections(bool selected_present, bool others_absent) {
  if (!selected_present || !others_absent) {
    return fail("transport mode and config sections do not match");
  }
  return ok();
}

std::string make_socks_listen_host_error() {
  return "SOCKS listen host must be a loopback IP address";
}

Result<void> validate_caskline_client_config(const CasklineClientConfig& config) {
  if (config.schema_version != 1) {
    return fail(
        fmt::format("unsupported Caskline helper schema version: {}", config.schema_version));
  }
  const SshConfig& ssh = config.ssh;
  TRY(validate_config_host(ssh.host.view(), "SSH host"));
  if (is_blank_text(ssh.username.view())) return fail("SSH username is required");
  if (ssh.keep_alive_seconds < 1 || ssh.keep_alive_seconds > 300) {
    return fail("SSH keep-alive must be between 1 and 300 seconds");
  }
  switch (ssh.auth.mode) {
    case SshAuthMode::kKey:
      if (ssh.auth.private_key.empty()) return fail("SSH private key is required");
      break;
    case SshAuthMode::kPassword:
      if (ssh.auth.password.empty()) return fail("SSH password is required");
      break;
  }
  TRY(validate_transport(config.transport));

  const SocksConfig& socks = config.socks;
  switch (classify_listen_host(socks.listen_host.view())) {
    case ListenHostKind::kNotAnAddress: return fail(make_socks_listen_host_error());
    case ListenHostKind::kOther: return fail("SOCKS listener must be loopback-only");
    case ListenHostKind::kLoopback: break;
  }
  // RFC 1929 length fields are one byte wide.
  if (socks.username.size() > 255 || socks.password.size() > 255) {
    return fail("SOCKS credentials exceed the protocol limit");
  }
  if (socks.username.empty() != socks.password.empty()) {
    return fail("SOCKS username and password must be set together");
  }
  return ok();
}

SecretString render_direct_payload(std::string_view payload, std::string_view host,
                                   std::uint16_t port) {
  SecretString text(payload);
  replace_all(text, "[host]", host);
  replace_all(text, "[port]", fmt::format("{}", port));
  replace_all(text, "[crlf]", "\r\n");
  replace_all(text, "[cr]", "\r");
  replace_all(text, "[lf]", "\n");
  return text;
}

}  // namespace tessaryn::caskline
