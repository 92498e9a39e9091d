/*
 * Runs the client configuration checks against a table of small changes to one valid
 * configuration, then tests the text helpers and the payload template on their own. Each table row
 * changes a fresh copy, and the loop compares the first error reported with the expected text, or
 * expects success. Rows for the HTTP and WebSocket modes first call a helper that switches the
 * transport, then break one field. Since validation stops at one error, every other field of a row
 * has to stay valid for the intended rule to be reached.
 */
#include "caskline/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config_fixture.h"

namespace tessaryn::caskline {
namespace {

using testing::valid_config;

struct Case {
  const char* name;
  // Changes the valid configuration in place. It may leave it valid, as in the rows that mark the
  // edge of a rule.
  std::function<void(CasklineClientConfig&)> spoil;
  const char* message;  // nullptr: passes
};

// The direct section has to go, because a section that does not belong to the mode is an error of
// its own and would hide the rule under test. Only the two hosts are filled in, since an empty
// host is refused while the remaining fields pass with their defaults.
void use_http(CasklineClientConfig& c) {
  c.transport.mode = TransportMode::kHttpConnect;
  c.transport.direct.reset();
  c.transport.http_connect.emplace();
  c.transport.http_connect->proxy_host = SecretString("proxy");
  c.transport.http_connect->target_host = SecretString("gw1");
}

// Works like use_http, but a path is needed as well: an empty one, or one without a leading slash,
// is refused.
void use_ws(CasklineClientConfig& c) {
  c.transport.mode = TransportMode::kWebSocket;
  c.transport.direct.reset();
  c.transport.websocket.emplace();
  c.transport.websocket->host = SecretString("gw1");
  c.transport.websocket->path = SecretString("/tunnel");
}

// Every rule, in the order the checks run.
const Case kCases[] = {
    {"valid", [](auto&) {}, nullptr},
    {"schema 2", [](auto& c) { c.schema_version = 2; },
     "unsupported Caskline helper schema version: 2"},
    {"schema and host both bad report the schema",
     [](auto& c) {
       c.schema_version = 7;
       // This alone would give "SSH host is invalid". The schema message must win, because later
       // fields can only be judged once the schema is known to be supported.
       c.ssh.host = SecretString("");
     },
     "unsupported Caskline helper schema version: 7"},
    {"host empty", [](auto& c) { c.ssh.host = SecretString(""); }, "SSH host is invalid"},
    {"host leading space", [](auto& c) { c.ssh.host = SecretString(" gw1"); },
     "SSH host is invalid"},
    {"host inner space", [](auto& c) { c.ssh.host = SecretString("gw 1"); },
     "SSH host is invalid"},
    {"host ends in NBSP", [](auto& c) { c.ssh.host = SecretString("gw1\xC2\xA0"); },
     "SSH host is invalid"},
    {"host ideographic space", [](auto& c) { c.ssh.host = SecretString("gw\xE3\x80\x80"); },
     "SSH host is invalid"},
    {"host NUL", [](auto& c) { c.ssh.host = SecretString(std::string_view("g\0w", 3)); },
     "SSH host is invalid"},
    {"host bracketed v6 passes", [](auto& c) { c.ssh.host = SecretString("[::1]"); }, nullptr},
    {"host underscore passes", [](auto& c) { c.ssh.host = SecretString("gw_1"); }, nullptr},
    {"host zero-width space passes (not White_Space)",
     [](auto& c) { c.ssh.host = SecretString("gw\xE2\x80\x8B"); }, nullptr},
    {"username blank", [](auto& c) { c.ssh.username = SecretString("   "); },
     "SSH username is required"},
    {"username empty", [](auto& c) { c.ssh.username = SecretString(""); },
     "SSH username is required"},
    {"username padded passes", [](auto& c) { c.ssh.username = SecretString(" a "); }, nullptr},
    {"keep-alive 0", [](auto& c) { c.ssh.keep_alive_seconds = 0; },
     "SSH keep-alive must be between 1 and 300 seconds"},
    {"keep-alive 301", [](auto& c) { c.ssh.keep_alive_seconds = 301; },
     "SSH keep-alive must be between 1 and 300 seconds"},
    {"keep-alive 1", [](auto& c) { c.ssh.keep_alive_seconds = 1; }, nullptr},
    {"keep-alive 300", [](auto& c) { c.ssh.keep_alive_seconds = 300; }, nullptr},
    {"key mode without key even with password",
     [](auto& c) { c.ssh.auth.mode = SshAuthMode::kKey; }, "SSH private key is required"},
    {"key mode with garbage key passes validation",
     [](auto& c) {
       c.ssh.auth.mode = SshAuthMode::kKey;
       // Validation asks only whether a key is present. It does not parse it, so text that is no
       // key at all still passes here.
       c.ssh.auth.private_key = SecretString("garbage");
     },
     nullptr},
    {"password mode without password even with key",
     [](auto& c) {
       // The mode is left as the fixture set it. The expected message shows that this is password
       // mode, and that a key does not stand in for the missing password.
       c.ssh.auth.password = SecretString("");
       c.ssh.auth.private_key = SecretString("k");
     },
     "SSH password is required"},
    {"direct missing", [](auto& c) { c.transport.direct.reset(); },
     "transport mode and config sections do not match"},
    {"direct plus websocket", [](auto& c) { c.transport.websocket.emplace(); },
     "transport mode and config sections do not match"},
    {"http mode with direct section",
     [](auto& c) { c.transport.mode = TransportMode::kHttpConnect; },
     "transport mode and config sections do not match"},
    {"direct host", [](auto& c) { c.transport.direct->host = SecretString("a b"); },
     "direct host is invalid"},
    {"direct server name LF",
     [](auto& c) { c.transport.direct->tls_server_name = SecretString("a\nb"); },
     "direct TLS server name is invalid"},
    {"direct server name TAB passes",
     [](auto& c) { c.transport.direct->tls_server_name = SecretString("a\tb"); }, nullptr},
    {"direct payload NUL",
     [](auto& c) { c.transport.direct->payload = SecretString(std::string_view("a\0b", 3)); },
     "direct payload contains NUL"},
    {"direct payload CR LF passes",
     [](auto& c) { c.transport.direct->payload = SecretString("a\r\nb"); }, nullptr},
    {"direct port 0 passes", [](auto& c) { c.transport.direct->port = 0; }, nullptr},
    {"http valid", use_http, nullptr},
    {"http proxy host",
     [](auto& c) {
       // The switch has to come first: it creates the section, so a field set earlier would have
       // nowhere to go.
       use_http(c);
       c.transport.http_connect->proxy_host = SecretString("");
     },
     "HTTP proxy host is invalid"},
    {"http target",
     [](auto& c) {
       use_http(c);
       // A tab counts as white space and is refused in a host, although the same character passes
       // in a TLS server name.
       c.transport.http_connect->target_host = SecretString("x\ty");
     },
     "HTTP CONNECT target is invalid"},
    {"http host header CR",
     [](auto& c) {
       use_http(c);
       // A CR in this value could end the header line early and start another one in the CONNECT
       // request.
       c.transport.http_connect->host_header = SecretString("x\ry");
     },
     "HTTP CONNECT Host is invalid"},
    {"http server name NUL",
     [](auto& c) {
       use_http(c);
       // The length is given explicitly because a plain literal would end at the NUL and become an
       // empty string, which this rule accepts.
       c.transport.http_connect->tls_server_name = SecretString(std::string_view("\0", 1));
     },
     "HTTP CONNECT TLS server name is invalid"},
    {"ws valid", use_ws, nullptr},
    {"ws host",
     [](auto& c) {
       use_ws(c);
       // These three bytes are U+2028, the line separator. It is white space in Unicode but not in
       // ASCII, so a check of single ASCII bytes would miss it.
       c.transport.websocket->host = SecretString("\xE2\x80\xA8");
     },
     "WebSocket host is invalid"},
    {"ws path empty",
     [](auto& c) {
       use_ws(c);
       c.transport.websocket->path = SecretString("");
     },
     "WebSocket path is invalid"},
    {"ws path without slash",
     [](auto& c) {
       use_ws(c);
       c.transport.websocket->path = SecretString("ws");
     },
     "WebSocket path is invalid"},
    {"ws path CR",
     [](auto& c) {
       use_ws(c);
       // The leading slash is in place, so only the CR can cause the error.
       c.transport.websocket->path = SecretString("/a\rb");
     },
     "WebSocket path is invalid"},
    {"ws path with space passes",
     [](auto& c) {
       use_ws(c);
       // A space passes at this stage but is no legal URI character. The WebSocket step refuses
       // such a path later, when it builds the request.
       c.transport.websocket->path = SecretString("/a b");
     },
     nullptr},
    {"ws host header",
     [](auto& c) {
       use_ws(c);
       c.transport.websocket->host_header = SecretString("a\nb");
     },
     "WebSocket Host is invalid"},
    {"ws server name",
     [](auto& c) {
       use_ws(c);
       c.transport.websocket->tls_server_name = SecretString("a\rb");
     },
     "WebSocket TLS server name is invalid"},
    {"listen localhost", [](auto& c) { c.socks.listen_host = SecretString("localhost"); },
     "SOCKS listen host must be a loopback IP address"},
    {"listen bracketed", [](auto& c) { c.socks.listen_host = SecretString("[::1]"); },
     "SOCKS listen host must be a loopback IP address"},
    {"listen with port", [](auto& c) { c.socks.listen_host = SecretString("127.0.0.1:80"); },
     "SOCKS listen host must be a loopback IP address"},
    {"listen padded", [](auto& c) { c.socks.listen_host = SecretString(" 127.0.0.1"); },
     "SOCKS listen host must be a loopback IP address"},
    {"listen zone", [](auto& c) { c.socks.listen_host = SecretString("::1%lo"); },
     "SOCKS listen host must be a loopback IP address"},
    {"listen 127.10.0.1", [](auto& c) { c.socks.listen_host = SecretString("127.10.0.1"); },
     nullptr},
    {"listen ::1", [](auto& c) { c.socks.listen_host = SecretString("::1"); }, nullptr},
    {"listen 0.0.0.0", [](auto& c) { c.socks.listen_host = SecretString("0.0.0.0"); },
     "SOCKS listener must be loopback-only"},
    {"listen mapped", [](auto& c) { c.socks.listen_host = SecretString("::ffff:127.0.0.1"); },
     "SOCKS listener must be loopback-only"},
    {"listen 10.0.0.1", [](auto& c) { c.socks.listen_host = SecretString("10.0.0.1"); },
     "SOCKS listener must be loopback-only"},
    {"socks 255 bytes",
     [](auto& c) {
       // SOCKS5 sends the length of each credential in a single byte, so 255 is the longest that
       // fits.
       c.socks.username = SecretString(std::string(255, 'u'));
       // Both credentials are set so that the rule about setting them together does not come into
       // play.
       c.socks.password = SecretString("p");
     },
     nullptr},
    {"socks 256 bytes",
     [](auto& c) {
       c.socks.username = SecretString(std::string(256, 'u'));
       c.socks.password = SecretString("p");
     },
     "SOCKS credentials exceed the protocol limit"},
    {"socks 128 two-byte characters",
     [](auto& c) {
       std::string name;
       // Each round adds one character of two bytes, giving 128 characters but 256 bytes. The
       // limit counts bytes, so this is one too many.
       for (int i = 0; i < 128; ++i) name += "\xC3\xA9";
       c.socks.username = SecretString("u");
       c.socks.password = SecretString(name);
     },
     "SOCKS credentials exceed the protocol limit"},
    {"socks user only", [](auto& c) { c.socks.username = SecretString("u"); },
     "SOCKS username and password must be set together"},
    {"socks password only", [](auto& c) { c.socks.password = SecretString("p"); },
     "SOCKS username and password must be set together"},
};

// The name of the failing row is added to the output through the trace, since all rows share the
// same expectations.
TEST(ValidateCasklineClientConfig, RulesInOrder) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy for each row keeps one change from leaking into the next.
    CasklineClientConfig config = valid_config();
    c.spoil(config);
    const Result<void> result = validate_caskline_client_config(config);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // A row that passes by mistake ends the test here, so the rows after it are not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

TEST(ValidateCasklineClientConfig, SmallTextRules) {
  // Empty text is fine for optional fields such as a server name, whereas an empty host is
  // refused.
  EXPECT_TRUE(validate_config_text("", "x").has_value());
  // The label becomes the start of the message, which is how one helper serves several fields.
  EXPECT_EQ(validate_config_text("a\nb", "label").error(), "label is invalid");
  // Both this character and the next one are white space outside ASCII, encoded in three and two
  // bytes, so the check has to decode UTF-8 rather than look at single bytes.
  EXPECT_EQ(validate_config_host("\xE1\x9A\x80", "h").error(), "h is invalid");  // U+1680
  EXPECT_EQ(validate_config_host("a\xC2\x85", "h").error(), "h is invalid");    // U+0085
  EXPECT_TRUE(check_transport_sections(true, true).has_value());
  // Either flag being false is enough to fail, which covers a missing section as well as an extra
  // one.
  EXPECT_FALSE(check_transport_sections(true, false).has_value());
  EXPECT_FALSE(check_transport_sections(false, true).has_value());
  // The match is the last candidate, so the search must not stop after the first ones.
  EXPECT_TRUE(contains_any_char("abc", 'x', 'y', 'c'));
  EXPECT_FALSE(contains_any_char("abc", 'x', 'y', 'z'));
  EXPECT_EQ(make_socks_listen_host_error(), "SOCKS listen host must be a loopback IP address");
}

// Tokens are replaced one kind after another, each in a single pass over the text. A host of
// "[lf]" therefore ends up as a line feed, because that token's pass comes after the host's. Names
// are case-sensitive and need their closing bracket, so "[CRLF]" and "[port" stay as they are.
TEST(RenderDirectPayload, Tokens) {
  struct PayloadCase {
    std::string_view payload, host;
    // Rendered in decimal without padding: two tokens with 65535 give "6553565535", and 0 gives
    // "0".
    std::uint16_t port;
    std::string_view expected;
  };
  const PayloadCase cases[] = {
      {"PING [host]:[port][crlf]", "gw1", 443, "PING gw1:443\r\n"},
      {"[lf]", "anything", 1, "\n"},
      {"[cr][crlf][lf]", "h", 1, "\r\r\n\n"},
      {"[CRLF] [port", "h", 1, "[CRLF] [port"},
      {"[host]", "[lf]", 1, "\n"},              // text put in by one step is open to later ones
      {"[host]", "[host]", 1, "[host]"},        // but not to the same step
      {"[po[port]rt]", "h", 80, "[po80rt]"},   // and the output is not searched again
      {"", "h", 1, ""},
      {"[port]", "h", 0, "0"},
      {"[port][port]", "h", 65535, "6553565535"},
      {"GET / HTTP/1.1[crlf]Host: [host]:[port][crlf][crlf]", "192.0.2.10", 8080,
       "GET / HTTP/1.1\r\nHost: 192.0.2.10:8080\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.payload));
    EXPECT_EQ(render_direct_payload(c.payload, c.host, c.port).view(), c.expected);
  }
}

}  // namespace
}  // namespace tessaryn::caskline
