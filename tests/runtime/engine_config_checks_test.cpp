// The member checks of rendered naive and vless configurations and the TOML
// checks of rendered TrustTunnel configurations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acceptance_test_support.h"
#include "runtime/sing_box_config_check.h"
#include "runtime/trust_tunnel_config_check.h"

namespace tessaryn::runtime {
namespace {

using testing::js;

// One change to a base document: `from` (which must be there) becomes `to`;
// an empty `from` appends `to`.
struct Edit {
  std::string from;
  std::string to;
};

// Replaces the first match and no other, so a fragment must be long enough to hit the intended
// place. A default Edit appends an empty string, which is how the "as rendered" rows keep their
// base unchanged.
std::string edited(std::string text, const Edit& edit) {
  if (edit.from.empty()) return text + edit.to;
  const auto at = text.find(edit.from);
  // A fatal assertion cannot be used in a function that returns a value. A fragment that is not
  // found is recorded as a failure and the text goes on unchanged, so a row whose fragment went
  // stale cannot pass unnoticed.
  EXPECT_NE(at, std::string::npos) << edit.from;
  if (at != std::string::npos) text.replace(at, edit.from.size(), edit.to);
  return text;
}

struct EditCase {
  std::string name;
  Edit edit;
  bool accepted;
};

// Holds a whole document instead of an edit, for shapes that one replacement in the base cannot
// produce.
struct TextCase {
  std::string name;
  std::string config;
  bool accepted;
};

// Kept apart from the surrounding document so that rows can name the whole outbound as the
// fragment to replace or move. Such a match includes the line break and indentation inside this
// literal.
const std::string kNaive =
    R"({"type": "naive", "tag": "proxy", "server": "naive.example", "server_port": 443,
        "username": "user", "password": "secret"})";

// A rendered sing-box configuration with the given first outbound.
std::string sing_box(const std::string& outbound) {
  // The given outbound comes first, then direct and block. This order is part of what the check
  // demands: the row that moves direct to the front is refused.
  return R"({"log": {"level": "warn"}, "dns": {"servers": []},
    "inbounds": [{"type": "tun", "interface_name": "Tessaryn", "auto_route": true,
                  "strict_route": true, "address": ["172.19.0.1/30"]}],
    "outbounds": [)" +
         outbound + R"(, {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
    "route": {"final": "proxy"}})";
}

// The configuration has to be exactly one JSON value with no repeated key, holding a log, a dns
// object, one tun inbound and three outbounds in a fixed order. Server, port and credentials must
// match the profile. Unknown top-level members are let through.
TEST(SingBoxConfigCheck, NaiveConfigurations) {
  const json::JsonValue profile =
      js(R"({"host": "naive.example", "port": 443, "username": "user", "password": "secret"})");
  const std::string base = sing_box(kNaive);
  // This is the last member of the document, so text added after it lands inside the top-level
  // object. That makes one row a harmless extra member and another a second "log" key.
  const std::string route = R"("route": {"final": "proxy"})";
  const std::string block = R"({"type": "block", "tag": "block"})";
  // Values are compared strictly: 443.0 is refused although it equals 443 as a number, and
  // "Secret" does not match "secret". Removing the username fails because the profile still has
  // one.
  const std::vector<EditCase> cases = {
      {"as rendered", {}, true},
      {"extra top-level member", {route, route + R"(, "experimental": {"cache_file": {}})"}, true},
      {"followed by white space", {"", "\n  "}, true},
      {"followed by a second value", {"", " {}"}, false},
      {"duplicate key", {route, route + R"(, "log": {})"}, false},
      {"no log", {R"("log": {"level": "warn"}, )", ""}, false},
      {"two inbounds", {R"(["172.19.0.1/30"]})", R"(["172.19.0.1/30"]}, {"type": "mixed"})"},
       false},
      {"other interface name", {R"("Tessaryn")", R"("tessaryn")"}, false},
      {"strict_route false", {R"("strict_route": true)", R"("strict_route": false)"}, false},
      {"strict_route missing", {R"("strict_route": true,)", ""}, false},
      {"outbounds direct, naive, block",
       {kNaive + R"(, {"type": "direct", "tag": "direct"})",
        R"({"type": "direct", "tag": "direct"}, )" + kNaive},
       false},
      {"a fourth outbound", {block, block + R"(, {"type": "dns"})"}, false},
      {"block outbound without type", {block, R"("block")"}, false},
      {"vless outbound for naive", {kNaive, R"({"type": "vless", "server": "naive.example"})"},
       false},
      {"port as a float", {R"("server_port": 443)", R"("server_port": 443.0)"}, false},
      {"other password", {R"("secret")", R"("Secret")"}, false},
      {"no username", {R"("username": "user",)", ""}, false},
      {"dns as an array", {R"("dns": {"servers": []})", R"("dns": [])"}, false},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The check gives a bare yes or no. Since each row makes one change to a base that is accepted
    // in the first row, a refusal can be put down to that change.
    EXPECT_EQ(check_sing_box_engine_config(edited(base, c.edit), "naive", profile,
                                           testing::home_network_context()),
              c.accepted);
  }
  // In turn: text that is not JSON, an object without any of the needed members, and a top-level
  // value that is no object.
  for (const std::string config : {"log = 1", "{}", "[]"}) {
    SCOPED_TRACE(config);
    EXPECT_FALSE(
        check_sing_box_engine_config(config, "naive", profile, testing::home_network_context()));
  }
}

// Username and password are compared as pairs: missing from both profile and outbound counts as
// equal, while missing from one side is refused, as the "no username" row above shows. The
// outbound has no tag here either, so the check does not ask for one.
TEST(SingBoxConfigCheck, AbsentOnBothSidesPassesThePairRule) {
  const json::JsonValue profile = js(R"({"host": "naive.example", "port": 443})");
  EXPECT_TRUE(check_sing_box_engine_config(
      sing_box(R"({"type": "naive", "server": "naive.example", "server_port": 443})"), "naive",
      profile, testing::home_network_context()));
}

// The configuration and profile are an accepted pair, so each refusal comes from the context: a
// negative index, a name that is no string, a missing port, and an index written with a fraction.
TEST(SingBoxConfigCheck, NetworkContextShapeIsChecked) {
  const json::JsonValue profile =
      js(R"({"host": "naive.example", "port": 443, "username": "user", "password": "secret"})");
  for (const std::string context :
       {R"({"interface_index": -1, "interface_name": "e", "local_proxy_port": 1})",
        R"({"interface_index": 1, "interface_name": 5, "local_proxy_port": 1})",
        R"({"interface_index": 1, "interface_name": "e"})",
        R"({"interface_index": 1.0, "interface_name": "e", "local_proxy_port": 1})"}) {
    SCOPED_TRACE(context);
    EXPECT_FALSE(check_sing_box_engine_config(sing_box(kNaive), "naive", profile, js(context)));
  }
  // Zero and the empty string have the right types and pass, so for this check the context needs
  // the right shape but no usable interface.
  EXPECT_TRUE(check_sing_box_engine_config(
      sing_box(kNaive), "naive", profile,
      js(R"({"interface_index": 0, "interface_name": "", "local_proxy_port": 0})")));
}

// The two sides have separate edits because the rules compare one with the other: a row can change
// the profile, the outbound, or both together.
struct VlessCase {
  std::string name;
  Edit profile;
  Edit outbound;
  bool accepted;
};

// The outbound must dial cdn_ip when the profile has a non-empty one, and the host otherwise. The
// uuid and path must match exactly, and the transport must be of type ws.
TEST(SingBoxConfigCheck, VlessConfigurations) {
  const std::string profile =
      R"({"host": "vless.example", "port": 443, "uuid": "0b7e", "websocket_path": "/ws"})";
  const std::string outbound =
      R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
          "transport": {"type": "ws", "path": "/ws"}})";
  // The comma and space at the end belong to the fragment, so cutting it out leaves valid JSON.
  // The path fragment below carries its comma in front instead, as it is the last member.
  const std::string host = R"("host": "vless.example", )";
  const std::string server = R"("server": "vless.example")";
  const std::string path = R"(, "websocket_path": "/ws")";
  // A member of the wrong type counts as absent. That is why a server given as 7 passes once the
  // profile has no host, and why a null path matches a missing websocket_path.
  const std::vector<VlessCase> cases = {
      {"as rendered", {}, {}, true},
      {"empty cdn_ip: the host is dialled", {path, path + R"(, "cdn_ip": "")"}, {}, true},
      {"cdn_ip replaces the host", {path, path + R"(, "cdn_ip": "104.16.0.1")"},
       {server, R"("server": "104.16.0.1")"}, true},
      {"the host while a cdn_ip is given", {path, path + R"(, "cdn_ip": "104.16.0.1")"}, {},
       false},
      {"no server while the profile has a host", {}, {server + ",", ""}, false},
      {"no server and no host", {host, ""}, {server, R"("server": 7)"}, true},
      {"other uuid", {}, {R"("0b7e")", R"("0B7E")"}, false},
      {"no transport", {}, {R"(,
          "transport": {"type": "ws", "path": "/ws"})", ""}, false},
      {"grpc transport", {}, {R"({"type": "ws")", R"({"type": "grpc")"}, false},
      {"other path", {}, {R"("path": "/ws")", R"("path": "/")"}, false},
      {"no path on either side", {path, ""}, {R"(, "path": "/ws")", ""}, true},
      {"null path against no websocket_path", {path, ""}, {R"("path": "/ws")", R"("path": null)"},
       true},
      {"path against no websocket_path", {path, ""}, {}, false},
  };
  for (const VlessCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The edit is made on the bare outbound before it is wrapped, so a fragment cannot match
    // something in the surrounding document by mistake.
    EXPECT_EQ(check_sing_box_engine_config(sing_box(edited(outbound, c.outbound)), "vless",
                                           js(edited(profile, c.profile)),
                                           testing::home_network_context()),
              c.accepted);
  }
}

// --- TrustTunnel --------------------------------------------------------

const std::string kTrustTunnel = R"(loglevel = "info"
vpn_mode = "general"

[endpoint]
hostname = "tt.example"
addresses = ["203.0.113.9:443"]
username = "alice"
password = "s3cret"

[listener.tun]
bound_if = "12"
included_routes = ["0.0.0.0/0"]
change_system_dns = true
mtu_size = 1280
)";

// One edit changes the TOML configuration, the other the JSON profile it is compared with.
struct TomlCase {
  std::string name;
  Edit config;
  Edit profile;
  bool accepted;
};

// Hostname aside, the rows vary the credentials, the interface binding, the MTU and the DNS
// switch. As with sing-box, a value missing on both sides passes and one missing on a single side
// does not.
TEST(TrustTunnelConfigCheck, TomlTable) {
  const std::string profile =
      R"({"hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 1280})";
  // The line break at the end lets a removal take the whole line. A line added after this one
  // still falls in the endpoint table, where a second username is a duplicate key.
  const std::string password = "password = \"s3cret\"\n";
  const std::string profile_password = R"(, "password": "s3cret")";
  const std::string mtu = "mtu_size = 1280\n";
  const std::string profile_mtu = R"(, "mtu": 1280)";
  // No line break here, because rows replace this assignment and do not remove its line.
  const std::string dns = "change_system_dns = true";
  // A value of the wrong type counts as absent: mtu_size as a string passes when the profile has
  // no mtu, while the integer password fails against the profile's "1234". bound_if is compared as
  // text, so neither the integer 12 nor "012" will do. The huge mtu is 2^64 - 1, beyond the signed
  // 64-bit range of TOML integers; read as signed it would wrap to -1.
  const std::vector<TomlCase> cases = {
      {"as rendered", {}, {}, true},
      {"duplicate key", {password, password + "username = \"alice\"\n"}, {}, false},
      {"table defined twice", {"", "\n[endpoint]\nport = 1\n"}, {}, false},
      {"endpoint without password while the profile has one", {password, ""}, {}, false},
      {"neither side has a password", {password, ""}, {profile_password, ""}, true},
      {"password given as an integer", {password, "password = 1234\n"},
       {profile_password, R"(, "password": "1234")"}, false},
      {"profile password not a string counts as absent", {},
       {profile_password, R"(, "password": 5)"}, false},
      {"other username", {}, {R"("alice")", R"("Alice")"}, false},
      {"another listener beside tun", {"", "[listener.socks]\naddress = \"127.0.0.1:1080\"\n"}, {},
       true},
      {"bound_if as the integer 12", {R"(bound_if = "12")", "bound_if = 12"}, {}, false},
      {"bound_if with a leading zero", {R"(bound_if = "12")", R"(bound_if = "012")"}, {}, false},
      {"mtu_size absent on both sides", {mtu, ""}, {profile_mtu, ""}, true},
      {"profile mtu written with a fraction", {}, {profile_mtu, R"(, "mtu": 1280.0)"}, false},
      {"profile mtu other value", {}, {profile_mtu, R"(, "mtu": 1500)"}, false},
      {"profile mtu beyond signed 64 bits", {},
       {profile_mtu, R"(, "mtu": 18446744073709551615)"}, false},
      {"mtu_size as a string counts as absent", {mtu, "mtu_size = \"1280\"\n"},
       {profile_mtu, ""}, true},
      {"change_system_dns as the string true", {dns, "change_system_dns = \"true\""}, {}, false},
      {"change_system_dns false", {dns, "change_system_dns = false"}, {}, false},
  };
  for (const TomlCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_trust_tunnel_engine_config(edited(kTrustTunnel, c.config),
                                               js(edited(profile, c.profile)),
                                               testing::home_network_context()),
              c.accepted);
  }

  // Documents of another shape altogether.
  const std::string endpoint =
      "[endpoint]\nhostname = \"tt.example\"\nusername = \"alice\"\npassword = \"s3cret\"\n";
  // The check looks at the parsed tree and not at the spelling, so inline tables pass just like
  // headers. A socks listener is tolerated beside tun, as shown above, but cannot stand in for it.
  const std::vector<TextCase> shapes = {
      {"not TOML", "endpoint = ", false},
      {"endpoint as a string",
       "endpoint = \"tt.example\"\n[listener.tun]\nbound_if = \"12\"\nchange_system_dns = true\n",
       false},
      {"endpoint as an array of tables",
       "[[endpoint]]\nhostname = \"tt.example\"\n[listener.tun]\nbound_if = \"12\"\n", false},
      {"inline tables",
       R"(endpoint = { hostname = "tt.example", username = "alice", password = "s3cret" }
listener = { tun = { bound_if = "12", change_system_dns = true, mtu_size = 1280 } }
)",
       true},
      {"no listener", endpoint, false},
      {"listener without tun", endpoint + "[listener.socks]\naddress = \"127.0.0.1:1080\"\n",
       false},
  };
  for (const TextCase& c : shapes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_trust_tunnel_engine_config(c.config, js(profile),
                                               testing::home_network_context()),
              c.accepted);
  }
}

// The reader, the tree and its wipe recurse once per level: a deep key path
// must be refused before it is read, not overflow the stack.
TEST(TrustTunnelConfigCheck, KeyPathsNestDeeperThanJsonNowhere) {
  // A key path may be 128 levels deep, counted from the root of the document. The cases stand in
  // pairs on either side of that limit, and those with 40000 parts must come back as a plain
  // refusal.
  const json::JsonValue profile =
      js(R"({"hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 1280})");
  // dotted(3) gives "k.k.k": the first part is there before the loop, which therefore starts at 1.
  auto dotted = [](std::size_t parts) {
    std::string key = "k";
    for (std::size_t i = 1; i < parts; ++i) key += ".k";
    return key;
  };
  // `levels` inline tables, one inside the other, each under a key of
  // `parts` parts.
  auto inline_tables = [&](std::size_t levels, std::size_t parts) {
    // Built from the inside out: two levels with one part each give "deep = { k = { k = 1 } }".
    // The depth is levels times parts plus one for "deep", so 127 levels of one part make 128 and
    // pass, and 128 levels make 129.
    std::string value = "1";
    for (std::size_t i = 0; i < levels; ++i) value = "{ " + dotted(parts) + " = " + value + " }";
    return "deep = " + value + "\n";
  };
  // Arrays of tables, each one's path through all the ones before it.
  auto array_chain = [&](std::size_t levels) {
    // For two levels this writes [[k]] and then [[k.k]]. The second path runs through the newest
    // element of the first array, so each array adds two levels to the tree, its own and its
    // element's.
    std::string text;
    for (std::size_t i = 1; i <= levels; ++i) text += "[[" + dotted(i) + "]]\n";
    return text;
  };
  // Three levels give "deep = [[[]]]". The key counts as one level, so 127 arrays reach 128.
  auto arrays = [](std::size_t levels) {
    return "deep = " + std::string(levels, '[') + std::string(levels, ']') + "\n";
  };
  // Keys go in front of the base text and headers behind it. A key at the end would fall in
  // listener.tun and start two levels down, and a header in front would take in the base's own
  // top-level keys. The chain of 127 arrays passes although its tree is 254 deep, because its
  // longest written path has 127 parts plus one for the element: the limit applies to each path,
  // not to the finished tree.
  const std::vector<TextCase> cases = {
      {"dotted key of 128 parts", dotted(128) + " = 1\n" + kTrustTunnel, true},
      {"dotted key of 129 parts", dotted(129) + " = 1\n" + kTrustTunnel, false},
      {"dotted key of 40000 parts", dotted(40000) + " = 1\n" + kTrustTunnel, false},
      {"header of 128 parts", kTrustTunnel + "[" + dotted(128) + "]\n", true},
      {"header of 129 parts", kTrustTunnel + "[" + dotted(129) + "]\n", false},
      {"header of 40000 parts", kTrustTunnel + "[" + dotted(40000) + "]\n", false},
      {"array of tables at 127 parts", kTrustTunnel + "[[" + dotted(127) + "]]\n", true},
      {"array of tables at 128 parts, its element one deeper",
       kTrustTunnel + "[[" + dotted(128) + "]]\n", false},
      {"header and dotted key together 128 deep",
       kTrustTunnel + "[" + dotted(100) + "]\n" + dotted(28) + " = 1\n", true},
      {"header and dotted key together 129 deep",
       kTrustTunnel + "[" + dotted(100) + "]\n" + dotted(29) + " = 1\n", false},
      {"127 inline tables under one key, 128 deep", inline_tables(127, 1) + kTrustTunnel, true},
      {"128 inline tables under one key", inline_tables(128, 1) + kTrustTunnel, false},
      {"inline tables far deeper, each key short of the limit",
       inline_tables(200, 100) + kTrustTunnel, false},
      {"arrays of tables through 127 arrays of tables, 254 deep",
       kTrustTunnel + array_chain(127), true},
      {"arrays of tables through 128 arrays of tables", kTrustTunnel + array_chain(128), false},
      {"127 nested arrays", arrays(127) + kTrustTunnel, true},
      {"128 nested arrays", arrays(128) + kTrustTunnel, false},
      // Dots inside quotes, strings and comments make no parts.
      {"quoted key full of dots", "\"" + dotted(400) + "\" = 1\n" + kTrustTunnel, true},
      {"deep header inside a multi-line string",
       "note = \"\"\"\n[" + dotted(400) + "]\n\"\"\"\n" + kTrustTunnel, true},
      {"deep header inside a multi-line literal string",
       "note = '''\n[" + dotted(400) + "]'''\n" + kTrustTunnel, true},
      {"deep key in a comment", "# " + dotted(400) + " = 1\n" + kTrustTunnel, true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted rows also show that unknown keys and tables do not make a configuration fail.
    EXPECT_EQ(check_trust_tunnel_engine_config(c.config, profile, testing::home_network_context()),
              c.accepted);
  }
}

// The index must be written as an integer. 12.0 and 1.2e1 have the same value as the bound_if in
// the base text and are refused all the same, as are the quoted number and null.
TEST(TrustTunnelConfigCheck, InterfaceIndexMustBeANonNegativeInteger) {
  const json::JsonValue profile =
      js(R"({"hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 1280})");
  for (const std::string index : {"-12", "12.0", "1.2e1", R"("12")", "null"}) {
    SCOPED_TRACE(index);
    json::JsonValue context = testing::home_network_context();
    // Parsing the literal lets one loop cover numbers, a string and null.
    context.as_object().insert_or_assign("interface_index", js(index));
    EXPECT_FALSE(check_trust_tunnel_engine_config(kTrustTunnel, profile, context));
  }
  json::JsonValue context = testing::home_network_context();
  // A context without the index is refused too, so its absence is not taken as leave to skip the
  // bound_if comparison.
  context.as_object().erase("interface_index");
  EXPECT_FALSE(check_trust_tunnel_engine_config(kTrustTunnel, profile, context));
}

}  // namespace
}  // namespace tessaryn::runtime
