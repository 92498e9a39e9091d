/*
 * Checks the four target-only transport plugins (naive, vless, caskline and trust_tunnel) on two
 * levels. The CheckSpec tests start from a valid base spec, change one or two members with with(),
 * and expect check_spec to accept or refuse the result. The SecretPayloads suite then joins a spec
 * with credential material bound to a role, and expects either the complete profile or one fixed
 * error code. Specs travel as JSON text and are parsed anew for each check, so no case can disturb
 * another.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "json/writer.h"
#include "plugin_fixtures.h"
#include "runtime/target_only_plugins/plugins.h"

namespace tessaryn::runtime {
namespace {

using namespace fixtures;

// The base spec with one member set to a JSON value, or removed (nullptr).
std::string with(std::string_view base, std::string_view name, const char* value) {
  // Works on a fresh parse, so the base text is untouched. Since the result is again JSON text,
  // calls can be nested to change several members, as the host and server name cases do.
  json::JsonValue spec = parse(base);
  if (value == nullptr) {
    // A null pointer removes the member. To set it to JSON null, the text "null" would be passed
    // instead.
    spec.as_object().erase(name);
  } else {
    // The value is JSON text, so strings bring their own quotes: 443 sets a number and "443" in
    // quotes sets a string. A member that is absent gets added, which is how the cases with an
    // extra member are made.
    spec.as_object().insert_or_assign(name, parse(value));
  }
  return json::to_compact_json(spec);
}

// Adds the quotes and escapes that with() expects around a string value.
std::string json_text(std::string_view text) {
  std::string out;
  json::write_json_string(out, text);
  return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct SpecCase {
  std::string name;
  std::string spec;
  SpecCheck expected;
};

constexpr SpecCheck kOk = SpecCheck::accepted;
constexpr SpecCheck kNo = SpecCheck::refused;

// Uses EXPECT, so one wrong row does not hide the rows after it. The message names the transport
// and the case, because the four CheckSpec tests share this helper.
void expect_spec_checks(const TargetOnlyPlugin& plugin, const std::vector<SpecCase>& cases) {
  for (const SpecCase& c : cases) {
    EXPECT_EQ(plugin.check_spec(parse(c.spec)), c.expected)
        << plugin.descriptor().transport_id << ": " << c.name;
  }
}

TEST(NaivePlugin, CheckSpec) {
  // 249 + 4 = 253 bytes, the longest host accepted; the next one has 254.
  const std::string host253 = repeat('a', 249) + ".net";
  const std::string host254 = repeat('a', 250) + ".net";
  // Host and server name change together because this plugin requires them to be equal. If only
  // the host were changed, the spec would be refused for the mismatch and the case would say
  // nothing about length. The temporaries behind c_str() live until the end of the full
  // expression, long enough for both calls.
  const std::string both253 = with(with(kNaiveSpec, "host", json_text(host253).c_str()),
                                   "tls_server_name", json_text(host253).c_str());
  // The member set is exact: one more or one fewer is refused. Equality of host and server name is
  // by byte, so a different case fails. A non-ASCII letter is allowed in a host but a no-break
  // space is not. The port must be a JSON integer, so 443.0 is refused although its value is in
  // range. Port 0 passes here, unlike in the vless and caskline plugins.
  expect_spec_checks(
      *make_naive_plugin(),
      {
          {"base", std::string(kNaiveSpec), kOk},
          {"server name differs in case",
           with(kNaiveSpec, "tls_server_name", R"("Edge.example.net")"), kNo},
          {"extra transport member", with(kNaiveSpec, "transport", R"("naive")"), kNo},
          {"missing member", with(kNaiveSpec, "tls_server_name", nullptr), kNo},
          {"253-byte host", both253, kOk},
          {"254-byte host",
           with(with(kNaiveSpec, "host", json_text(host254).c_str()), "tls_server_name",
                json_text(host254).c_str()),
           kNo},
          {"trailing no-break space",
           with(with(kNaiveSpec, "host", "\"edge.example.net\\u00a0\""), "tls_server_name",
                "\"edge.example.net\\u00a0\""),
           kNo},
          {"non-ASCII letter",
           with(with(kNaiveSpec, "host", "\"b\\u00fccher.de\""), "tls_server_name",
                "\"b\\u00fccher.de\""),
           kOk},
          {"port 0 has no rule", with(kNaiveSpec, "port", "0"), kOk},
          {"port 65536", with(kNaiveSpec, "port", "65536"), kNo},
          {"port as float", with(kNaiveSpec, "port", "443.0"), kNo},
          {"port as text", with(kNaiveSpec, "port", R"("443")"), kNo},
          {"host not text", with(kNaiveSpec, "host", "1"), kNo},
          {"not an object", R"(["edge.example.net",443,"edge.example.net"])", kNo},
      });
}

TEST(VlessPlugin, CheckSpec) {
  // Fragmenting is switched off together with TLS, since the two cannot be combined without it. A
  // later row turns fragmenting back on over this spec to show the refusal.
  const std::string none =
      with(with(kVlessSpec, "security", R"("none")"), "sni_fragment_enabled", "false");
  // cdn_ip is the optional member: it may be absent or empty, but a value has to be a string that
  // is a valid host. The uuid belongs to the credential material and is refused in the spec. Names
  // such as "tls" and "ws" are compared with case. The path limit counts the slash, so 1 + 2047 =
  // 2048 bytes pass and 1 + 2048 = 2049 do not. The delay may be at most 60000.
  expect_spec_checks(
      *make_vless_plugin(),
      {
          {"base", std::string(kVlessSpec), kOk},
          {"no cdn_ip", with(kVlessSpec, "cdn_ip", nullptr), kOk},
          {"empty cdn_ip", with(kVlessSpec, "cdn_ip", R"("")"), kOk},
          {"cdn_ip host", with(kVlessSpec, "cdn_ip", R"("203.0.113.9")"), kOk},
          {"cdn_ip with space", with(kVlessSpec, "cdn_ip", R"(" 203.0.113.9")"), kNo},
          {"cdn_ip number", with(kVlessSpec, "cdn_ip", "1"), kNo},
          {"extra transport member", with(kVlessSpec, "transport", R"("vless")"), kNo},
          {"uuid in the transport spec", with(kVlessSpec, "uuid", R"("x")"), kNo},
          {"security none", none, kOk},
          {"security none with fragments", with(none, "sni_fragment_enabled", "true"), kNo},
          {"security TLS", with(kVlessSpec, "security", R"("TLS")"), kNo},
          {"delay 60000", with(kVlessSpec, "sni_fragment_delay_ms", "60000"), kOk},
          {"delay 60001", with(kVlessSpec, "sni_fragment_delay_ms", "60001"), kNo},
          {"path 2048",
           with(kVlessSpec, "websocket_path",
                json_text(fmt::format("/{}", repeat('p', 2047))).c_str()),
           kOk},
          {"path 2049",
           with(kVlessSpec, "websocket_path",
                json_text(fmt::format("/{}", repeat('p', 2048))).c_str()),
           kNo},
          {"path without slash", with(kVlessSpec, "websocket_path", R"("ws")"), kNo},
          {"empty path", with(kVlessSpec, "websocket_path", R"("")"), kNo},
          {"transport WS", with(kVlessSpec, "stream_transport", R"("WS")"), kNo},
          {"transport grpc", with(kVlessSpec, "stream_transport", R"("grpc")"), kNo},
          {"port 0", with(kVlessSpec, "port", "0"), kNo},
          {"bad server name", with(kVlessSpec, "tls_server_name", R"("v.example.net/")"), kNo},
          {"bad host", with(kVlessSpec, "host", R"("")"), kNo},
          {"missing delay", with(kVlessSpec, "sni_fragment_delay_ms", nullptr), kNo},
      });
}

TEST(CasklinePlugin, CheckSpec) {
  // Replaces the nested tunnel_transport object as a whole and leaves the outer members as they
  // are.
  const auto cask = [](const std::string& transport) {
    return with(kCasklineSpec, "tunnel_transport", transport.c_str());
  };
  const std::string ws =
      R"({"mode":"websocket","path":"/t","use_tls":true,"tls_server_name":"c.example.net","host_header":""})";
  const std::string http =
      R"({"mode":"http_connect","proxy_host":"proxy.example.net","proxy_port":3128,"host_header":"h",)"
      R"("tls_after_connect":true,"tls_server_name":"c.example.net"})";
  // Edits the nested object on its own; the result then goes through cask() to be placed in the
  // full spec. A case therefore has two steps, first inside and then outside.
  const auto member = [](const std::string& base, const char* name, const char* value) {
    return with(base, name, value);
  };
  // The mode selects which members the nested object must have, and members of another mode are
  // refused: "path" in direct mode, "use_tls" in http_connect. No mode may go without TLS, so
  // use_tls or tls_after_connect has to be the boolean true. The payload ends at 8192 bytes and
  // the host header at 253; the header may be empty or contain spaces, while a proxy host may not
  // contain one. In the format strings, doubled braces are literal and the single pair takes the
  // payload.
  expect_spec_checks(
      *make_caskline_plugin(),
      {
          {"direct", std::string(kCasklineSpec), kOk},
          {"direct without TLS",
           cask(
               R"({"mode":"direct","payload":"","use_tls":false,"tls_server_name":"c.example.net"})"),
           kNo},
          {"direct use_tls text",
           cask(
               R"({"mode":"direct","payload":"","use_tls":"true","tls_server_name":"c.example.net"})"),
           kNo},
          {"direct payload 8192",
           cask(fmt::format(
               R"({{"mode":"direct","payload":"{}","use_tls":true,"tls_server_name":"c.example.net"}})",
               repeat('x', 8192))),
           kOk},
          {"direct payload 8193",
           cask(fmt::format(
               R"({{"mode":"direct","payload":"{}","use_tls":true,"tls_server_name":"c.example.net"}})",
               repeat('x', 8193))),
           kNo},
          {"direct payload number",
           cask(
               R"({"mode":"direct","payload":1,"use_tls":true,"tls_server_name":"c.example.net"})"),
           kNo},
          {"direct with websocket members",
           cask(
               R"({"mode":"direct","payload":"","use_tls":true,"tls_server_name":"c.example.net","path":"/"})"),
           kNo},
          {"direct bad server name",
           cask(R"({"mode":"direct","payload":"","use_tls":true,"tls_server_name":""})"), kNo},
          {"websocket", cask(ws), kOk},
          {"websocket host header 253",
           cask(member(ws, "host_header", json_text(repeat('h', 253)).c_str())), kOk},
          {"websocket host header 254",
           cask(member(ws, "host_header", json_text(repeat('h', 254)).c_str())), kNo},
          {"websocket host header with space", cask(member(ws, "host_header", R"(" h ")")), kOk},
          {"websocket empty path", cask(member(ws, "path", R"("")")), kNo},
          {"websocket path without slash", cask(member(ws, "path", R"("t")")), kNo},
          {"websocket path 2049",
           cask(member(ws, "path", json_text(fmt::format("/{}", repeat('p', 2048))).c_str())), kNo},
          {"websocket without TLS", cask(member(ws, "use_tls", "false")), kNo},
          {"websocket missing host header", cask(member(ws, "host_header", nullptr)), kNo},
          {"http connect", cask(http), kOk},
          {"proxy port 65535", cask(member(http, "proxy_port", "65535")), kOk},
          {"proxy port 443.0", cask(member(http, "proxy_port", "443.0")), kNo},
          {"proxy port 0", cask(member(http, "proxy_port", "0")), kNo},
          {"proxy port 65536", cask(member(http, "proxy_port", "65536")), kNo},
          {"proxy port -1", cask(member(http, "proxy_port", "-1")), kNo},
          {"proxy port text", cask(member(http, "proxy_port", R"("3128")")), kNo},
          {"no TLS after connect", cask(member(http, "tls_after_connect", "false")), kNo},
          {"proxy host with space", cask(member(http, "proxy_host", R"("proxy example")")), kNo},
          {"http connect host header 254",
           cask(member(http, "host_header", json_text(repeat('h', 254)).c_str())), kNo},
          {"http connect extra member", cask(member(http, "use_tls", "true")), kNo},
          {"unknown mode", cask(R"({"mode":"quic"})"), kNo},
          {"mode in upper case", cask(member(ws, "mode", R"("WEBSOCKET")")), kNo},
          {"mode number", cask(R"({"mode":1})"), kNo},
          {"no mode", cask(R"({"payload":""})"), kNo},
          {"tunnel transport not an object", cask(R"("direct")"), kNo},
          {"port 0", with(kCasklineSpec, "port", "0"), kNo},
          {"bad host", with(kCasklineSpec, "host", R"("c.example.net ")"), kNo},
          {"extra transport member", with(kCasklineSpec, "transport", R"("caskline")"), kNo},
          {"missing tunnel transport", with(kCasklineSpec, "tunnel_transport", nullptr), kNo},
      });
}

TEST(TrustTunnelPlugin, CheckSpec) {
  // Builds a JSON array of n different strings by padding the index on the left: list(2, 3) gives
  // ["aa0","aa1"]. The entries have to differ, or the rule against equal entries would refuse the
  // list before its count or length mattered.
  const auto list = [](std::size_t n, std::size_t bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
      std::string entry = std::to_string(i);
      // The comparison guards the subtraction, which is unsigned and would wrap to a huge count if
      // the number were longer than the wanted size.
      entry.insert(0, bytes > entry.size() ? bytes - entry.size() : 0, 'a');
      if (i > 0) out += ',';
      out += json_text(entry);
    }
    return out + "]";
  };
  const auto member = [](const char* name, const std::string& value) {
    return with(kTrustTunnelSpec, name, value.c_str());
  };
  // Addresses need 1 to 8 different entries of 3 to 512 bytes. DNS upstreams may be an empty list,
  // but an entry may not be empty, and nine are too many. The mtu range 576 to 9000 includes both
  // ends. The spec has exactly eleven members, so adding "transport" makes the twelfth and is
  // refused. In the bad hostname row, the JSON escape leaves a single backslash at the end of the
  // name.
  expect_spec_checks(
      *make_trust_tunnel_plugin(),
      {
          {"base", std::string(kTrustTunnelSpec), kOk},
          {"no addresses", member("addresses", "[]"), kNo},
          {"eight addresses", member("addresses", list(8, 3)), kOk},
          {"nine addresses", member("addresses", list(9, 3)), kNo},
          {"equal addresses", member("addresses", R"(["a:1","a:1"])"), kNo},
          {"address of 2 bytes", member("addresses", R"(["a1"])"), kNo},
          {"address of 3 bytes", member("addresses", R"(["a:1"])"), kOk},
          {"address of 512 bytes", member("addresses", list(1, 512)), kOk},
          {"address of 513 bytes", member("addresses", list(1, 513)), kNo},
          {"address not text", member("addresses", "[1234]"), kNo},
          {"empty dns upstreams", member("dns_upstreams", "[]"), kOk},
          {"empty dns upstream", member("dns_upstreams", R"([""])"), kNo},
          {"eight dns upstreams", member("dns_upstreams", list(8, 1)), kOk},
          {"nine dns upstreams", member("dns_upstreams", list(9, 1)), kNo},
          {"equal dns upstreams", member("dns_upstreams", R"(["1.1.1.1","1.1.1.1"])"), kNo},
          {"dns upstream of 513 bytes", member("dns_upstreams", list(1, 513)), kNo},
          {"http3", member("upstream_protocol", R"("http3")"), kOk},
          {"auto", member("upstream_protocol", R"("auto")"), kOk},
          {"HTTP2", member("upstream_protocol", R"("HTTP2")"), kNo},
          {"quic", member("upstream_protocol", R"("quic")"), kNo},
          {"mtu 575", member("mtu", "575"), kNo},
          {"mtu 576", member("mtu", "576"), kOk},
          {"mtu 9000", member("mtu", "9000"), kOk},
          {"mtu 9001", member("mtu", "9001"), kNo},
          {"custom sni 253", member("custom_sni", json_text(repeat('s', 253))), kOk},
          {"custom sni 254", member("custom_sni", json_text(repeat('s', 254))), kNo},
          {"client random 8192", member("client_random", json_text(repeat('r', 8192))), kOk},
          {"client random 8193", member("client_random", json_text(repeat('r', 8193))), kNo},
          {"certificate 16384", member("certificate", json_text(repeat('c', 16384))), kOk},
          {"certificate 16385", member("certificate", json_text(repeat('c', 16385))), kNo},
          {"twelfth member", member("transport", R"("trust_tunnel")"), kNo},
          {"no has_ipv6", with(kTrustTunnelSpec, "has_ipv6", nullptr), kNo},
          {"anti_dpi not boolean", member("anti_dpi", "0"), kNo},
          {"bad hostname", member("hostname", R"("t.example.net\\")"), kNo},
      });
}

// --- secret payloads ---------------------------------------------------------

struct PayloadCase {
  // Becomes the last part of the test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  // A factory instead of an object, so that each case runs on a plugin of its own.
  std::unique_ptr<const TargetOnlyPlugin> (*make)();
  // Only a view, as the other text fields are only pointers. GoogleTest keeps the cases until the
  // tests run, so the text must have static lifetime, as literals do.
  std::string_view spec;
  // The role under which the material is bound. The caskline plugin takes its login from
  // "backend_auth", the other three from "frontend_auth".
  const char* role;
  const char* secret;
  // Compared only when a profile is expected; in failing rows it has no effect.
  TransportKind transport;
  const char* profile;  // golden compact text; null when the plugin must fail
};

class SecretPayloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(SecretPayloads, BuildsTheProfileOrFailsWithOneCode) {
  const PayloadCase& c = GetParam();
  const auto plugin = c.make();
  // Has to outlive credentials, which holds only its address.
  const TargetMaterial material{"tgt_1", "kind", "contract", crypto::SecretString(c.secret)};
  const BoundCredentials credentials{{c.role, &material}};
  auto payload =
      plugin->parse_secret_payload(parse(c.spec), credentials, "mem_AAAAAAAAAAAAAAAAAAAAAA");
  // Wrong role, missing member, malformed material and refused spec end in the same code, so a
  // caller cannot tell the causes apart by it. The return is needed because the checks below read
  // a payload that does not exist here.
  if (c.profile == nullptr) {
    ASSERT_FALSE(payload.has_value());
    EXPECT_EQ(payload.error(), "MANAGED_ENGINE_NOT_AVAILABLE");
    return;
  }
  // The streamed error() is evaluated only if the assertion fails, which is the one case where
  // there is an error to read.
  ASSERT_TRUE(payload.has_value()) << payload.error();
  EXPECT_EQ(payload->schema, "tessaryn.credential-envelope.secret-payload");
  EXPECT_EQ(payload->schema_version, 1u);
  // The member id given to the call has to come back unchanged.
  EXPECT_EQ(payload->member_id, "mem_AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(payload->transport, c.transport);
  // Compares the full text, so a surplus member fails as surely as a missing one.
  EXPECT_EQ(json::to_compact_json(payload->profile), c.profile);
}

constexpr const char* kUserPass = R"({"password":"p4ss w\u00f6rd","username":"alice"})";

// A surplus member in the material, such as "note", is ignored and does not reach the profile,
// while the spec tolerates none. The uuid only has to be a string; its format is not checked. The
// caskline profile nests the password under "auth" but keeps the username at the top. The
// refused-spec rows show that parse_secret_payload rejects a bad spec itself, without an earlier
// check_spec call. Duplicate keys, bytes that are not UTF-8, and text that is not JSON also fail.
// The lambda at the end turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Plugins, SecretPayloads,
    ::testing::Values(
        PayloadCase{
            "naive", make_naive_plugin, kNaiveSpec, "frontend_auth", kUserPass,
            TransportKind::naive,
            R"({"host":"edge.example.net","password":"p4ss wörd","port":443,)"
            R"("tls_server_name":"edge.example.net","transport":"naive","username":"alice"})"},
        PayloadCase{"naive_extra_material_members", make_naive_plugin, kNaiveSpec, "frontend_auth",
                    R"({"username":"u","password":"p","note":[1]})", TransportKind::naive,
                    R"({"host":"edge.example.net","password":"p","port":443,)"
                    R"("tls_server_name":"edge.example.net","transport":"naive","username":"u"})"},
        PayloadCase{
            "vless", make_vless_plugin, kVlessSpec, "frontend_auth",
            R"({"uuid":"not-a-uuid-at-all"})", TransportKind::vless,
            R"({"host":"v.example.net","port":443,"security":"tls","sni_fragment_delay_ms":10,)"
            R"("sni_fragment_enabled":true,"stream_transport":"ws","tls_server_name":"v.example.net",)"
            R"("transport":"vless","uuid":"not-a-uuid-at-all","websocket_path":"/ws"})"},
        PayloadCase{
            "caskline", make_caskline_plugin, kCasklineSpec, "backend_auth", kUserPass,
            TransportKind::caskline,
            R"({"auth":{"mode":"password","password":"p4ss wörd"},"host":"c.example.net",)"
            R"("port":22,"transport":"caskline","tunnel_transport":{"mode":"direct","payload":"",)"
            R"("tls_server_name":"c.example.net","use_tls":true},"username":"alice"})"},
        PayloadCase{
            "trust_tunnel", make_trust_tunnel_plugin, kTrustTunnelSpec, "frontend_auth", kUserPass,
            TransportKind::trust_tunnel,
            R"({"addresses":["192.0.2.1:443"],"anti_dpi":false,"certificate":"",)"
            R"("client_random":"","custom_sni":"","dns_upstreams":[],"has_ipv6":true,)"
            R"("hostname":"t.example.net","mtu":1500,"password":"p4ss wörd",)"
            R"("skip_verification":false,"transport":"trust_tunnel","upstream_protocol":"http2",)"
            R"("username":"alice"})"},
        PayloadCase{"naive_without_password", make_naive_plugin, kNaiveSpec, "frontend_auth",
                    R"({"username":"alice"})", TransportKind::naive, nullptr},
        PayloadCase{"naive_without_username", make_naive_plugin, kNaiveSpec, "frontend_auth",
                    R"({"password":"p"})", TransportKind::naive, nullptr},
        PayloadCase{"naive_other_role", make_naive_plugin, kNaiveSpec, "backend_auth", kUserPass,
                    TransportKind::naive, nullptr},
        PayloadCase{"naive_refused_spec", make_naive_plugin,
                    R"({"host":"a.example","port":443,"tls_server_name":"b.example"})",
                    "frontend_auth", kUserPass, TransportKind::naive, nullptr},
        PayloadCase{"vless_uuid_number", make_vless_plugin, kVlessSpec, "frontend_auth",
                    R"({"uuid":7})", TransportKind::vless, nullptr},
        PayloadCase{"vless_refused_spec", make_vless_plugin, kNaiveSpec, "frontend_auth",
                    R"({"uuid":"u"})", TransportKind::vless, nullptr},
        PayloadCase{"caskline_password_null", make_caskline_plugin, kCasklineSpec, "backend_auth",
                    R"({"username":"u","password":null})", TransportKind::caskline, nullptr},
        PayloadCase{"caskline_frontend_role", make_caskline_plugin, kCasklineSpec, "frontend_auth",
                    kUserPass, TransportKind::caskline, nullptr},
        PayloadCase{"trust_tunnel_duplicate_key", make_trust_tunnel_plugin, kTrustTunnelSpec,
                    "frontend_auth", R"({"username":"u","password":"p","password":"q"})",
                    TransportKind::trust_tunnel, nullptr},
        PayloadCase{"trust_tunnel_not_utf8", make_trust_tunnel_plugin, kTrustTunnelSpec,
                    "frontend_auth", "{\"username\":\"u\xff\",\"password\":\"p\"}",
                    TransportKind::trust_tunnel, nullptr},
        PayloadCase{"trust_tunnel_not_json", make_trust_tunnel_plugin, kTrustTunnelSpec,
                    "frontend_auth", "username=u&password=p", TransportKind::trust_tunnel, nullptr},
        PayloadCase{"trust_tunnel_refused_spec", make_trust_tunnel_plugin, kCasklineSpec,
                    "frontend_auth", kUserPass, TransportKind::trust_tunnel, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaryn::runtime
