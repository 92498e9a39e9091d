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

struct TextCase {
  std::string name;
  std::string config;
  bool accepted;
};

// A rendered sing-box configuration with the given first outbound.
std::string sing_box(const std::string& outbound, const std::string& rest = "") {
  return R"({"log": {"level": "warn"}, "dns": {"servers": []},
    "inbounds": [{"type": "tun", "interface_name": "Tessaryn", "auto_route": true,
                  "strict_route": true, "address": ["172.19.0.1/30"]}],
    "outbounds": [)" +
         outbound + R"(, {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
    "route": {"final": "proxy"})" +
         rest + "}";
}

const std::string kNaive =
    R"({"type": "naive", "tag": "proxy", "server": "naive.example", "server_port": 443,
        "username": "user", "password": "secret"})";

TEST(SingBoxConfigCheck, NaiveConfigurations) {
  const json::JsonValue profile =
      js(R"({"host": "naive.example", "port": 443, "username": "user", "password": "secret"})");
  const std::vector<TextCase> cases = {
      {"as rendered", sing_box(kNaive), true},
      {"extra top-level member", sing_box(kNaive, R"(, "experimental": {"cache_file": {}})"), true},
      {"followed by white space", sing_box(kNaive) + "\n  ", true},
      {"followed by a second value", sing_box(kNaive) + " {}", false},
      {"duplicate key", sing_box(kNaive, R"(, "log": {})"), false},
      {"not JSON", "log = 1", false},
      {"empty object", "{}", false},
      {"an array", "[]", false},
      {"no log", R"({"dns": {}, "inbounds": [], "outbounds": [], "route": {}})", false},
      {"two inbounds",
       R"({"log": {}, "dns": {}, "route": {}, "inbounds": [
           {"type": "tun", "interface_name": "Tessaryn", "auto_route": true, "strict_route": true},
           {"type": "mixed"}],
         "outbounds": [)" +
           kNaive + R"(, {"type": "direct"}, {"type": "block"}]})",
       false},
      {"other interface name",
       R"({"log": {}, "dns": {}, "route": {}, "inbounds": [
           {"type": "tun", "interface_name": "tessaryn", "auto_route": true, "strict_route": true}],
         "outbounds": [)" +
           kNaive + R"(, {"type": "direct"}, {"type": "block"}]})",
       false},
      {"strict_route false",
       R"({"log": {}, "dns": {}, "route": {}, "inbounds": [
           {"type": "tun", "interface_name": "Tessaryn", "auto_route": true, "strict_route": false}],
         "outbounds": [)" +
           kNaive + R"(, {"type": "direct"}, {"type": "block"}]})",
       false},
      {"strict_route missing",
       R"({"log": {}, "dns": {}, "route": {}, "inbounds": [
           {"type": "tun", "interface_name": "Tessaryn", "auto_route": true}],
         "outbounds": [)" +
           kNaive + R"(, {"type": "direct"}, {"type": "block"}]})",
       false},
      {"outbounds direct, naive, block",
       R"({"log": {}, "dns": {}, "route": {}, "inbounds": [
           {"type": "tun", "interface_name": "Tessaryn", "auto_route": true, "strict_route": true}],
         "outbounds": [{"type": "direct"}, )" +
           kNaive + R"(, {"type": "block"}]})",
       false},
      {"a fourth outbound",
       R"({"log": {}, "dns": {}, "route": {}, "inbounds": [
           {"type": "tun", "interface_name": "Tessaryn", "auto_route": true, "strict_route": true}],
         "outbounds": [)" +
           kNaive + R"(, {"type": "direct"}, {"type": "block"}, {"type": "dns"}]})",
       false},
      {"block outbound without type",
       R"({"log": {}, "dns": {}, "route": {}, "inbounds": [
           {"type": "tun", "interface_name": "Tessaryn", "auto_route": true, "strict_route": true}],
         "outbounds": [)" +
           kNaive + R"(, {"type": "direct"}, "block"]})",
       false},
      {"vless outbound for naive", sing_box(R"({"type": "vless", "server": "naive.example"})"),
       false},
      {"port as a float",
       sing_box(R"({"type": "naive", "server": "naive.example", "server_port": 443.0,
                    "username": "user", "password": "secret"})"),
       false},
      {"other password",
       sing_box(R"({"type": "naive", "server": "naive.example", "server_port": 443,
                    "username": "user", "password": "Secret"})"),
       false},
      {"no username", sing_box(R"({"type": "naive", "server": "naive.example", "server_port": 443,
                    "password": "secret"})"),
       false},
      {"dns as an array",
       R"({"log": {}, "dns": [], "route": {}, "inbounds": [
           {"type": "tun", "interface_name": "Tessaryn", "auto_route": true, "strict_route": true}],
         "outbounds": [)" +
           kNaive + R"(, {"type": "direct"}, {"type": "block"}]})",
       false},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        check_sing_box_engine_config(c.config, "naive", profile, testing::home_network_context()),
        c.accepted);
  }
}

TEST(SingBoxConfigCheck, AbsentOnBothSidesPassesThePairRule) {
  const json::JsonValue profile = js(R"({"host": "naive.example", "port": 443})");
  EXPECT_TRUE(check_sing_box_engine_config(
      sing_box(R"({"type": "naive", "server": "naive.example", "server_port": 443})"), "naive",
      profile, testing::home_network_context()));
}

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
  EXPECT_TRUE(check_sing_box_engine_config(
      sing_box(kNaive), "naive", profile,
      js(R"({"interface_index": 0, "interface_name": "", "local_proxy_port": 0})")));
}

struct VlessCase {
  std::string name;
  std::string profile;
  std::string outbound;
  bool accepted;
};

TEST(SingBoxConfigCheck, VlessConfigurations) {
  const std::string base =
      R"("host": "vless.example", "port": 443, "uuid": "0b7e", "websocket_path": "/ws")";
  const std::vector<VlessCase> cases = {
      {"as rendered", base,
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws", "path": "/ws"}})",
       true},
      {"empty cdn_ip: the host is dialled", base + R"(, "cdn_ip": "")",
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws", "path": "/ws"}})",
       true},
      {"cdn_ip replaces the host", base + R"(, "cdn_ip": "104.16.0.1")",
       R"({"type": "vless", "server": "104.16.0.1", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws", "path": "/ws"}})",
       true},
      {"the host while a cdn_ip is given", base + R"(, "cdn_ip": "104.16.0.1")",
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws", "path": "/ws"}})",
       false},
      {"no server while the profile has a host", base,
       R"({"type": "vless", "server_port": 443, "uuid": "0b7e", "transport": {"type": "ws", "path": "/ws"}})",
       false},
      {"no server and no host", R"("port": 443, "uuid": "0b7e", "websocket_path": "/ws")",
       R"({"type": "vless", "server": 7, "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws", "path": "/ws"}})",
       true},
      {"other uuid", base,
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0B7E",
           "transport": {"type": "ws", "path": "/ws"}})",
       false},
      {"no transport", base,
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e"})",
       false},
      {"grpc transport", base,
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "grpc", "path": "/ws"}})",
       false},
      {"other path", base,
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws", "path": "/"}})",
       false},
      {"no path on either side", R"("host": "vless.example", "port": 443, "uuid": "0b7e")",
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws"}})",
       true},
      {"null path against no websocket_path",
       R"("host": "vless.example", "port": 443, "uuid": "0b7e")",
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws", "path": null}})",
       true},
      {"path against no websocket_path", R"("host": "vless.example", "port": 443, "uuid": "0b7e")",
       R"({"type": "vless", "server": "vless.example", "server_port": 443, "uuid": "0b7e",
           "transport": {"type": "ws", "path": "/ws"}})",
       false},
  };
  for (const VlessCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_sing_box_engine_config(sing_box(c.outbound), "vless", js("{" + c.profile + "}"),
                                           testing::home_network_context()),
              c.accepted);
  }
}

// --- TrustTunnel --------------------------------------------------------

std::string trust_tunnel(const std::string& endpoint_extra = "", const std::string& tun_extra = "",
                         const std::string& tail = "") {
  return R"(loglevel = "info"
vpn_mode = "general"

[endpoint]
hostname = "tt.example"
addresses = ["203.0.113.9:443"]
username = "alice"
password = "s3cret"
)" + endpoint_extra +
         R"(
[listener.tun]
bound_if = "12"
included_routes = ["0.0.0.0/0"]
change_system_dns = true
mtu_size = 1280
)" + tun_extra +
         tail;
}

TEST(TrustTunnelConfigCheck, TomlTable) {
  const std::string profile_base =
      R"("hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 1280)";
  const std::vector<std::pair<TextCase, std::string>> cases = {
      {{"as rendered", trust_tunnel(), true}, profile_base},
      {{"not TOML", "endpoint = ", false}, profile_base},
      {{"duplicate key", trust_tunnel("username = \"alice\"\n"), false}, profile_base},
      {{"table defined twice", trust_tunnel("", "", "\n[endpoint]\nport = 1\n"), false},
       profile_base},
      {{"endpoint as a string",
        "endpoint = \"tt.example\"\n[listener.tun]\nbound_if = \"12\"\nchange_system_dns = true\n",
        false},
       profile_base},
      {{"endpoint as an array of tables",
        "[[endpoint]]\nhostname = \"tt.example\"\n[listener.tun]\nbound_if = \"12\"\n", false},
       profile_base},
      {{"endpoint without password while the profile has one",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
[listener.tun]
bound_if = "12"
change_system_dns = true
mtu_size = 1280
)",
        false},
       profile_base},
      {{"neither side has a password",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
[listener.tun]
bound_if = "12"
change_system_dns = true
mtu_size = 1280
)",
        true},
       R"("hostname": "tt.example", "username": "alice", "mtu": 1280)"},
      {{"password given as an integer",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
password = 1234
[listener.tun]
bound_if = "12"
change_system_dns = true
mtu_size = 1280
)",
        false},
       R"("hostname": "tt.example", "username": "alice", "password": "1234", "mtu": 1280)"},
      {{"profile password not a string counts as absent", trust_tunnel(), false},
       R"("hostname": "tt.example", "username": "alice", "password": 5, "mtu": 1280)"},
      {{"other username", trust_tunnel(), false},
       R"("hostname": "tt.example", "username": "Alice", "password": "s3cret", "mtu": 1280)"},
      {{"inline tables",
        R"(endpoint = { hostname = "tt.example", username = "alice", password = "s3cret" }
listener = { tun = { bound_if = "12", change_system_dns = true, mtu_size = 1280 } }
)",
        true},
       profile_base},
      {{"no listener",
        "[endpoint]\nhostname = \"tt.example\"\nusername = \"alice\"\npassword = \"s3cret\"\n",
        false},
       profile_base},
      {{"another listener beside tun",
        trust_tunnel("", "", "[listener.socks]\naddress = \"127.0.0.1:1080\"\n"), true},
       profile_base},
      {{"listener without tun",
        "[endpoint]\nhostname = \"tt.example\"\nusername = \"alice\"\npassword = \"s3cret\"\n"
        "[listener.socks]\naddress = \"127.0.0.1:1080\"\n",
        false},
       profile_base},
      {{"bound_if as the integer 12",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
password = "s3cret"
[listener.tun]
bound_if = 12
change_system_dns = true
mtu_size = 1280
)",
        false},
       profile_base},
      {{"bound_if with a leading zero",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
password = "s3cret"
[listener.tun]
bound_if = "012"
change_system_dns = true
mtu_size = 1280
)",
        false},
       profile_base},
      {{"mtu_size absent on both sides",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
password = "s3cret"
[listener.tun]
bound_if = "12"
change_system_dns = true
)",
        true},
       R"("hostname": "tt.example", "username": "alice", "password": "s3cret")"},
      {{"profile mtu written with a fraction", trust_tunnel(), false},
       R"("hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 1280.0)"},
      {{"profile mtu other value", trust_tunnel(), false},
       R"("hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 1500)"},
      {{"profile mtu beyond signed 64 bits", trust_tunnel(), false},
       R"("hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 18446744073709551615)"},
      {{"mtu_size as a string counts as absent",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
password = "s3cret"
[listener.tun]
bound_if = "12"
change_system_dns = true
mtu_size = "1280"
)",
        true},
       R"("hostname": "tt.example", "username": "alice", "password": "s3cret")"},
      {{"change_system_dns as the string true",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
password = "s3cret"
[listener.tun]
bound_if = "12"
change_system_dns = "true"
mtu_size = 1280
)",
        false},
       profile_base},
      {{"change_system_dns false",
        R"([endpoint]
hostname = "tt.example"
username = "alice"
password = "s3cret"
[listener.tun]
bound_if = "12"
change_system_dns = false
mtu_size = 1280
)",
        false},
       profile_base},
  };
  for (const auto& [c, profile] : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_trust_tunnel_engine_config(c.config, js("{" + profile + "}"),
                                               testing::home_network_context()),
              c.accepted);
  }
}

TEST(TrustTunnelConfigCheck, InterfaceIndexMustBeANonNegativeInteger) {
  const json::JsonValue profile =
      js(R"({"hostname": "tt.example", "username": "alice", "password": "s3cret", "mtu": 1280})");
  for (const std::string index : {"-12", "12.0", "1.2e1", R"("12")", "null"}) {
    SCOPED_TRACE(index);
    json::JsonValue context = testing::home_network_context();
    context.as_object().insert_or_assign("interface_index", js(index));
    EXPECT_FALSE(check_trust_tunnel_engine_config(trust_tunnel(), profile, context));
  }
  json::JsonValue context = testing::home_network_context();
  context.as_object().erase("interface_index");
  EXPECT_FALSE(check_trust_tunnel_engine_config(trust_tunnel(), profile, context));
}

}  // namespace
}  // namespace tessaryn::runtime
