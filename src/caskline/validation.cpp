/*
 * Checks a helper configuration and expands the tokens of the direct payload. The client check
 * takes schema version, SSH, transport and SOCKS settings in that order, and the first failure
 * ends it. The transport part first proves that the chosen mode's section is the one present, then
 * hands it to that mode's own check. Payload expansion is a separate path that makes one
 * replacement pass per token over a secret string.
 */
#include "caskline/validation.h"

#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/tcp_listener.h"

namespace tessaryn::caskline {

namespace {

Result<void> invalid(std::string_view label) { return fail(fmt::format("{} is invalid", label)); }

// An empty TLS server name passes, since only NUL, LF and CR are refused there. The payload may
// hold CR and LF, which render_direct_payload can also insert, so it is tested for NUL alone.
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
  // The empty test must come first, because front() on an empty view is undefined. A space passes
  // here, so "/a b" is accepted, while upgrade_and_bridge later refuses path bytes up to 0x20 or
  // from 0x7F.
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
      // The section check has to run before the dereference below: each section is an optional,
      // and reading an absent one is undefined.
      TRY(check_transport_sections(direct, !http && !ws));
      return validate_direct(*transport.direct);
    case TransportMode::kHttpConnect:
      TRY(check_transport_sections(http, !direct && !ws));
      return validate_http_connect(*transport.http_connect);
    case TransportMode::kWebSocket:
      TRY(check_transport_sections(ws, !direct && !http));
      return validate_websocket(*transport.websocket);
  }
  // Reached only when the mode holds a value outside the three cases.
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

// Builds the result in a second string in one left-to-right scan, and inserted text is not
// searched again within the pass. The token must not be empty, or the search would find it at the
// same place forever.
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
  // source views the old text, so text may be replaced only here, after the last piece has been
  // copied.
  text = std::move(out);
}

}  // namespace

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
  if (text.empty() || contains_nul_byte(text) || text::contains_white_space(text)) {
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
  if (text::is_blank(ssh.username.view())) return fail("SSH username is required");
  if (ssh.keep_alive_seconds < 1 || ssh.keep_alive_seconds > 300) {
    return fail("SSH keep-alive must be between 1 and 300 seconds");
  }
  // Only the credential of the chosen mode is required; a password set beside a key is not
  // refused.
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
  // Two empty values pass, as do two filled ones; exactly one empty is refused.
  if (socks.username.empty() != socks.password.empty()) {
    return fail("SOCKS username and password must be set together");
  }
  return ok();
}

// The order matters when an inserted text itself holds a token: a "[port]" inside host is expanded
// by the next pass. With host "h.test" and port 22, "[host]:[port][crlf]" becomes
// "h.test:[port][crlf]", then "h.test:22[crlf]", and at last ends in CR LF.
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
