// The expected tunnel client configuration of a Caskline connection and the
// check of the rendered engine envelope.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "acceptance_test_support.h"
#include "caskline/config_reader.h"
#include "runtime/caskline_envelope_check.h"
#include "runtime/expected_caskline_helper.h"
#include "tessaryn_paths.h"
#include "test_files.h"

namespace tessaryn::runtime {
namespace {

using testing::compact;
using testing::js;

// One profile and the helper document it must give. The profile is written without its outer
// braces, so that cases can be put together from shared members.
struct HelperCase {
  std::string name;
  std::string profile;
  std::string expected;  // empty: rejected
};

// The port is the local_proxy_port of home_network_context, which all cases of the table use.
const char kSocks[] = R"("socks": {"listen_host": "127.0.0.1", "listen_port": 31884})";

// Builds the helper document for each profile and compares it with a handwritten one. Accepted
// documents are also read back with the tunnel client's own reader, so the service cannot come to
// expect something the client would refuse.
TEST(ExpectedCasklineHelper, ProfilesGiveTheirDocuments) {
  // The private key is surplus in password mode. It must neither cause a refusal nor show up in
  // the document.
  const std::string ssh_password =
      R"("host": "ssh.example.net", "port": 22, "username": "tess",
         "auth": {"mode": "password", "password": "pw", "private_key": "ignored"})";
  // host_key_policy and keep_alive_seconds have no counterpart in the profile: the builder adds
  // them as fixed values.
  const std::string ssh_expected =
      R"("ssh": {"host": "ssh.example.net", "port": 22, "username": "tess", "host_key_policy": "tofu",
                 "keep_alive_seconds": 15, "auth": {"mode": "password", "password": "pw"}})";
  // The path belongs to the websocket mode and is ignored in direct mode, just like the surplus
  // key above.
  const std::string direct =
      R"("tunnel_transport": {"mode": "direct", "payload": "", "use_tls": true,
                              "tls_server_name": "sni.example", "path": "/ignored"})";
  // Host and port repeat those of the ssh section, because a direct transport connects straight to
  // the SSH server. tls_verification is again added by the builder.
  const std::string direct_expected =
      R"("transport": {"mode": "direct", "direct": {"host": "ssh.example.net", "port": 22,
         "payload": "", "use_tls": true, "tls_server_name": "sni.example",
         "tls_verification": "system_or_tofu"}})";
  // Joins the three sections with the schema version, so that a case spells out only the sections
  // in which it differs.
  auto expected = [](const std::string& ssh, const std::string& transport,
                     const std::string& socks) {
    return R"({"schema_version": 1, )" + ssh + ", " + transport + ", " + socks + "}";
  };
  // Accepted profiles come first, refused ones after them. An empty passphrase or SOCKS password
  // is left out of the document, while a passphrase of null or 7 refuses the whole profile: empty
  // text means none, but a wrong type is an error. Ports must lie in 1 to 65535 and be written as
  // integers, so 443.0 is refused although its value is whole. Mode names are matched exactly, so
  // "Password" is unknown. A member that the chosen mode needs must be present, even where its
  // value may be empty, as with payload.
  const std::vector<HelperCase> cases = {
      {"password, direct", ssh_password + ", " + direct,
       expected(ssh_expected, direct_expected, kSocks)},
      {"key with passphrase",
       R"("host": "h", "port": 2222, "username": "u",
          "auth": {"mode": "key", "private_key": "KEY", "passphrase": "pp", "password": "x"}, )" +
           direct,
       expected(
           R"("ssh": {"host": "h", "port": 2222, "username": "u", "host_key_policy": "tofu",
                  "keep_alive_seconds": 15,
                  "auth": {"mode": "key", "private_key": "KEY", "private_key_passphrase": "pp"}})",
           R"("transport": {"mode": "direct", "direct": {"host": "h", "port": 2222, "payload": "",
                   "use_tls": true, "tls_server_name": "sni.example", "tls_verification": "system_or_tofu"}})",
           kSocks)},
      {"key with empty passphrase",
       R"("host": "h", "port": 22, "username": "u",
          "auth": {"mode": "key", "private_key": "KEY", "passphrase": ""}, )" +
           direct,
       expected(
           R"("ssh": {"host": "h", "port": 22, "username": "u", "host_key_policy": "tofu",
                  "keep_alive_seconds": 15, "auth": {"mode": "key", "private_key": "KEY"}})",
           R"("transport": {"mode": "direct", "direct": {"host": "h", "port": 22, "payload": "",
                   "use_tls": true, "tls_server_name": "sni.example", "tls_verification": "system_or_tofu"}})",
           kSocks)},
      {"http_connect",
       ssh_password +
           R"(, "tunnel_transport": {"mode": "http_connect", "proxy_host": "proxy.example",
          "proxy_port": 3128, "host_header": "", "tls_after_connect": false, "tls_server_name": ""})",
       expected(
           ssh_expected,
           R"("transport": {"mode": "http_connect", "http_connect": {"proxy_host": "proxy.example",
                   "proxy_port": 3128, "target_host": "ssh.example.net", "target_port": 22,
                   "host_header": "", "tls_after_connect": false, "tls_server_name": "",
                   "tls_verification": "system_or_tofu"}})",
           kSocks)},
      {"websocket with SOCKS user only",
       ssh_password +
           R"(, "tunnel_transport": {"mode": "websocket", "path": "/tunnel", "use_tls": true,
          "tls_server_name": "cdn.example", "host_header": "cdn.example"},
          "socks_auth": {"username": "me", "password": ""})",
       expected(
           ssh_expected,
           R"("transport": {"mode": "websocket", "websocket": {"host": "ssh.example.net", "port": 22,
                   "path": "/tunnel", "use_tls": true, "tls_server_name": "cdn.example",
                   "host_header": "cdn.example", "tls_verification": "system_or_tofu"}})",
           R"("socks": {"listen_host": "127.0.0.1", "listen_port": 31884, "username": "me"})")},
      {"SOCKS credentials",
       ssh_password + ", " + direct + R"(, "socks_auth": {"username": "me", "password": "pw2"})",
       expected(ssh_expected, direct_expected,
                R"("socks": {"listen_host": "127.0.0.1", "listen_port": 31884, "username": "me",
                             "password": "pw2"})")},
      {"port 0",
       R"("host": "h", "port": 0, "username": "u", "auth": {"mode": "password", "password": "p"}, )" +
           direct,
       ""},
      {"port 65536",
       R"("host": "h", "port": 65536, "username": "u", "auth": {"mode": "password", "password": "p"}, )" +
           direct,
       ""},
      {"port 443.0",
       R"("host": "h", "port": 443.0, "username": "u", "auth": {"mode": "password", "password": "p"}, )" +
           direct,
       ""},
      {"port -22",
       R"("host": "h", "port": -22, "username": "u", "auth": {"mode": "password", "password": "p"}, )" +
           direct,
       ""},
      {"passphrase a number",
       R"("host": "h", "port": 22, "username": "u",
          "auth": {"mode": "key", "private_key": "K", "passphrase": 7}, )" +
           direct,
       ""},
      {"passphrase null",
       R"("host": "h", "port": 22, "username": "u",
          "auth": {"mode": "key", "private_key": "K", "passphrase": null}, )" +
           direct,
       ""},
      {"password mode without password",
       R"("host": "h", "port": 22, "username": "u",
          "auth": {"mode": "password", "private_key": "K"}, )" +
           direct,
       ""},
      {"key mode without key",
       R"("host": "h", "port": 22, "username": "u",
          "auth": {"mode": "key", "password": "p"}, )" +
           direct,
       ""},
      {"unknown auth mode",
       R"("host": "h", "port": 22, "username": "u",
          "auth": {"mode": "Password", "password": "p"}, )" +
           direct,
       ""},
      {"auth not an object", R"("host": "h", "port": 22, "username": "u", "auth": "p", )" + direct,
       ""},
      {"username missing",
       R"("host": "h", "port": 22, "auth": {"mode": "password", "password": "p"}, )" + direct, ""},
      {"direct without payload",
       ssh_password + R"(, "tunnel_transport": {"mode": "direct", "use_tls": true,
          "tls_server_name": ""})",
       ""},
      {"direct use_tls as a string",
       ssh_password + R"(, "tunnel_transport": {"mode": "direct", "payload": "",
          "use_tls": "true", "tls_server_name": ""})",
       ""},
      {"http_connect proxy_port 0", ssh_password + R"(, "tunnel_transport": {"mode": "http_connect",
          "proxy_host": "p", "proxy_port": 0, "host_header": "", "tls_after_connect": false, "tls_server_name": ""})",
       ""},
      {"websocket without host_header",
       ssh_password + R"(, "tunnel_transport": {"mode": "websocket",
          "path": "/", "use_tls": true, "tls_server_name": ""})",
       ""},
      {"unknown transport mode", ssh_password + R"(, "tunnel_transport": {"mode": "quic"})", ""},
      {"socks_auth a string", ssh_password + ", " + direct + R"(, "socks_auth": "me")", ""},
      {"socks_auth username a number",
       ssh_password + ", " + direct + R"(, "socks_auth": {"username": 1})", ""},
  };
  for (const HelperCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = build_expected_caskline_helper_config(js("{" + c.profile + "}"),
                                                                testing::home_network_context());
    // An empty expected text stands for a refusal, so both sides must agree on whether there is a
    // document. A mismatch ends the test here, before the document is dereferenced.
    ASSERT_EQ(document.has_value(), !c.expected.empty());
    if (!document) continue;
    // Both sides pass through the same writer, so the line breaks and indentation of the literals
    // above do not count.
    EXPECT_EQ(compact(*document), compact(js(c.expected)));
    // Whatever the service expects must read back under the tunnel client's rules.
    EXPECT_TRUE(caskline::read_caskline_client_config(compact(*document)).has_value());
  }
}

// The listen port follows other limits than the ports of a profile: 0 is accepted here, while a
// profile with port 0 is refused in the table above.
TEST(ExpectedCasklineHelper, ListenPortComesFromTheContext) {
  // Ports are kept as JSON text, so that the table can also hold 1.0 and null, which an integer
  // type could not express.
  for (const auto& [port, accepted] : std::vector<std::pair<std::string, bool>>{{"31884", true},
                                                                                {"0", true},
                                                                                {"65535", true},
                                                                                {"65536", false},
                                                                                {"-1", false},
                                                                                {"1.0", false},
                                                                                {"null", false}}) {
    SCOPED_TRACE(port);
    json::JsonValue context = testing::home_network_context();
    // Replaces the 31884 that the context already has; a plain insert would leave the old value in
    // place.
    context.as_object().insert_or_assign("local_proxy_port", js(port));
    const auto document =
        build_expected_caskline_helper_config(testing::caskline_profile(), context);
    ASSERT_EQ(document.has_value(), accepted);
    if (document) {
      // The number must come out as it was given: 65535 in the context is written as 65535 in the
      // socks section. The text comparison also shows that it stayed an integer.
      EXPECT_EQ(compact(*document->find("socks")->find("listen_port")), port);
    }
  }
  // A profile that is valid JSON but not an object is refused as well.
  EXPECT_FALSE(build_expected_caskline_helper_config(js("[]"), testing::home_network_context()));
}

// --- the envelope -------------------------------------------------------

std::string golden_text(std::string_view name) {
  // The file is returned as raw text, not parsed, because the cases below edit its spelling
  // directly.
  return tessaryn::testing::read_file(std::string(TESSARYN_SOURCE_DIR) +
                                      "/tests/runtime/golden/" + std::string(name) + ".json");
}

// The inputs of the golden document sing_box_system_dns_no_split.
json::JsonValue envelope_profile() {
  return js(R"({"host": "203.0.113.7", "port": 22, "username": "tess",
    "auth": {"mode": "password", "password": "ssh-secret"},
    "tunnel_transport": {"mode": "direct", "payload": "", "use_tls": false, "tls_server_name": ""}})");
}
json::JsonValue envelope_policy() {
  // Must stay in step with the golden document as well, which was rendered for system DNS and a
  // disabled split.
  return js(R"({"dns": {"source": "system", "route": "direct", "upstreams": []},
    "split": {"enabled": false, "mode": "allow", "domains": [], "applications": []},
    "lan_bypass": false})");
}

// Written by hand, in the order a renderer might choose.
const std::string kHelper = R"({"socks": {"listen_port": 31884, "listen_host": "127.0.0.1"},
  "schema_version": 1,
  "transport": {"direct": {"use_tls": false, "tls_verification": "system_or_tofu", "tls_server_name": "",
                           "payload": "", "port": 22, "host": "203.0.113.7"}, "mode": "direct"},
  "ssh": {"auth": {"password": "ssh-secret", "mode": "password"}, "keep_alive_seconds": 15,
          "host_key_policy": "tofu", "username": "tess", "port": 22, "host": "203.0.113.7"}})";

// Changes the first match only. A text that does not occur fails the test: otherwise the case
// would run on the unchanged envelope and, after an edit of the golden file, no longer test what
// its name says.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A complete envelope as text and the verdict the check must give for it.
struct EnvelopeCase {
  std::string name;
  std::string envelope;
  bool accepted;
};

// Starts from one envelope that is accepted and spoils it in one respect per case, so that a
// refusal can be traced to that change. Profile, policy and context stay the same throughout.
TEST(CasklineEnvelopeCheck, EnvelopeTable) {
  // Some cases search for text that spans several lines, so they depend on the indentation and
  // member order of this file. Writing it in another layout makes those searches fail.
  const std::string sing_box = golden_text("sing_box_system_dns_no_split");
  // Joins texts instead of JSON values, so that a case can hold what a parsed document might not
  // keep, such as a member given twice.
  auto envelope = [&](const std::string& helper, const std::string& sing) {
    return R"({"schema_version": 1, "helper": )" + helper + R"(, "sing_box": )" + sing + "}";
  };
  // The envelope's schema_version stands in front of the helper, which has one of its own. Since
  // replaced takes the first match, the version cases below change the envelope's and leave the
  // helper's alone.
  const std::string good = envelope(kHelper, sing_box);
  // The order of object members is free, but the order of arrays counts: swapping two outbounds or
  // two excluded addresses is refused. The outbound case removes the direct entry and puts it back
  // behind the block entry. A renamed helper member leaves three members in place, so counting
  // them is not enough. Keep-alive 0 breaks the client's own rules, while 30 is valid there and
  // refused only because 15 is expected. The port 31884.0 is refused although it equals 31884 as a
  // number.
  const std::vector<EnvelopeCase> cases = {
      {"as expected", good, true},
      {"members in another order",
       R"({"sing_box": )" + sing_box + R"(, "helper": )" + kHelper + R"(, "schema_version": 1})",
       true},
      {"schema_version 1.0", replaced(good, R"("schema_version": 1,)", R"("schema_version": 1.0,)"),
       false},
      {"schema_version as a string",
       replaced(good, R"("schema_version": 1,)", R"("schema_version": "1",)"), false},
      {"schema_version 2", replaced(good, R"("schema_version": 1,)", R"("schema_version": 2,)"),
       false},
      {"a fourth member",
       replaced(good, R"("schema_version": 1,)", R"("schema_version": 1, "extra": {},)"), false},
      {"singbox instead of sing_box", replaced(good, R"("sing_box")", R"("singbox")"), false},
      {"helper missing, three members",
       R"({"schema_version": 1, "helpers": )" + kHelper + R"(, "sing_box": )" + sing_box + "}",
       false},
      {"duplicate member",
       replaced(good, R"("schema_version": 1,)", R"("schema_version": 1, "schema_version": 1,)"),
       false},
      {"not JSON", "schema_version = 1", false},
      {"helper listens on ::1",
       envelope(replaced(kHelper, R"("listen_host": "127.0.0.1")", R"("listen_host": "::1")"),
                sing_box),
       false},
      {"helper listens on 127.0.0.2",
       envelope(replaced(kHelper, R"("listen_host": "127.0.0.1")", R"("listen_host": "127.0.0.2")"),
                sing_box),
       false},
      {"helper listens on all addresses",
       envelope(replaced(kHelper, R"("listen_host": "127.0.0.1")", R"("listen_host": "0.0.0.0")"),
                sing_box),
       false},
      {"helper listens on another port",
       envelope(replaced(kHelper, R"("listen_port": 31884)", R"("listen_port": 31885)"), sing_box),
       false},
      {"helper fails validation (keep-alive 0)",
       envelope(replaced(kHelper, R"("keep_alive_seconds": 15)", R"("keep_alive_seconds": 0)"),
                sing_box),
       false},
      {"helper keep-alive valid but not the expected one",
       envelope(replaced(kHelper, R"("keep_alive_seconds": 15)", R"("keep_alive_seconds": 30)"),
                sing_box),
       false},
      {"helper with an empty passphrase member",
       envelope(replaced(kHelper, R"("mode": "password"})",
                         R"("mode": "password", "private_key_passphrase": ""})"),
                sing_box),
       false},
      {"helper with a null section for another mode",
       envelope(
           replaced(kHelper, R"("mode": "direct"})", R"("mode": "direct", "websocket": null})"),
           sing_box),
       false},
      {"helper other password",
       envelope(replaced(kHelper, R"("password": "ssh-secret")", R"("password": "ssh-Secret")"),
                sing_box),
       false},
      {"outbounds reordered",
       envelope(
           kHelper,
           replaced(replaced(sing_box, R"({
      "tag": "direct",
      "type": "direct"
    },)",
                             ""),
                    R"({
      "tag": "block",
      "type": "block"
    })",
                    R"({"tag": "block", "type": "block"}, {"tag": "direct", "type": "direct"})")),
       false},
      {"route_exclude_address reordered",
       envelope(kHelper, replaced(sing_box, R"("203.0.113.7/32",
        "192.168.1.1/32",)",
                                  R"("192.168.1.1/32",
        "203.0.113.7/32",)")),
       false},
      {"sing_box with a fourth log member",
       envelope(kHelper,
                replaced(sing_box, R"("level": "warn",)", R"("level": "warn", "output": "x",)")),
       false},
      {"socks outbound port as a float",
       envelope(kHelper,
                replaced(sing_box, R"("server_port": 31884)", R"("server_port": 31884.0)")),
       false},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The context supplies the expected listen port 31884, so the case with 31885 is refused by
    // comparison with it and not for being out of range.
    EXPECT_EQ(check_caskline_envelope(c.envelope, envelope_profile(), envelope_policy(),
                                      testing::home_network_context()),
              c.accepted);
  }
}

// The proxy port is needed to derive what the helper should look like. Without it there is nothing
// to compare with, so the check must refuse instead of skipping the comparison.
TEST(CasklineEnvelopeCheck, ContextWithoutProxyPortRejectsEveryEnvelope) {
  // The same text as the accepted first case of the table, so the refusal comes from the context
  // alone.
  const std::string good = R"({"schema_version": 1, "helper": )" + kHelper + R"(, "sing_box": )" +
                           golden_text("sing_box_system_dns_no_split") + "}";
  json::JsonValue context = testing::home_network_context();
  // Removes the member altogether, whereas the listen port test above covers a port that is
  // present but null.
  context.as_object().erase("local_proxy_port");
  EXPECT_FALSE(check_caskline_envelope(good, envelope_profile(), envelope_policy(), context));
}

}  // namespace
}  // namespace tessaryn::runtime
