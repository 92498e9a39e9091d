// Proves that the acceptance checks leave no readable copy of a credential:
// every heap block released while a check runs is watched. Blocks of the
// secret allocator must come back zeroed (WipeObserver); every other block
// released through operator delete must not hold the secret marker.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "crypto/secret.h"
#include "heap_marker_scan.h"
#include "json/reader.h"
#include "runtime/caskline_envelope_check.h"
#include "runtime/sing_box_config_check.h"
#include "secret_marker_text.h"
#include "tessaryn_paths.h"
#include "test_files.h"
#include "wipe_observer.h"

namespace {

// References to the shared flag and counter, not copies, so writes here reach the heap scan
// itself.
auto& g_watching = tessaryn::testing::heap_marker_watching;
auto& g_leaks = tessaryn::testing::heap_marker_hits;

}  // namespace

namespace tessaryn::runtime {
namespace {

using testing::secret_json;
using testing::secret_text;

// Runs the check with the heap watched; answers its verdict.
bool watched(const std::function<bool()>& check) {
  // Hits of an earlier run must not count against this one.
  g_leaks = 0;
  tessaryn::testing::WipeObserver observer;
  // Raised after the observer is built and lowered right after the check, so allocations of the
  // test code around the call are not scanned.
  g_watching = true;
  const bool verdict = check();
  g_watching = false;
  EXPECT_EQ(g_leaks.load(), 0u) << "a non-secret block held the secret";
  EXPECT_EQ(observer.dirty_blocks(), 0u);
  return verdict;
}

// The port 31884 must equal the listen_port of the helper and the server_port of the socks
// outbound below, or the accepted envelope would be refused.
const char kContext[] = R"({"capture_ipv6": false, "default_gateway": "", "interface_index": 3,
  "interface_name": "wan", "local_proxy_port": 31884, "on_link_prefixes": [],
  "system_dns": ["udp://9.9.9.9"]})";

// Runs three configurations that leave the check at different points: one whose password fits the
// profile, one with a longer password, and one with text after the JSON document. What is tested
// is the state of the released memory.
TEST(AcceptanceWipes, NaiveConfigurations) {
  // The password is the same pattern as in the first configuration, so the two agree after
  // secret_text and secret_json have done their work.
  const json::JsonValue profile =
      secret_json(R"({"host": "naive.example", "port": 443, "username": "u", "password": "@@"})");
  const json::JsonValue context = secret_json(kContext);
  for (const char* pattern : {
           R"({"log": {}, "dns": {}, "route": {}, "inbounds": [{"type": "tun",
               "interface_name": "Tessaryn", "auto_route": true, "strict_route": true}],
               "outbounds": [{"type": "naive", "server": "naive.example", "server_port": 443,
               "username": "u", "password": "@@"}, {"type": "direct"}, {"type": "block"}]})",
           R"({"log": {}, "dns": {}, "route": {}, "inbounds": [{"type": "tun",
               "interface_name": "Tessaryn", "auto_route": true, "strict_route": true}],
               "outbounds": [{"type": "naive", "server": "naive.example", "server_port": 443,
               "username": "u", "password": "@@x"}, {"type": "direct"}, {"type": "block"}]})",
           R"({"outbounds": [{"password": "@@"}]} trailing)",
       }) {
    SCOPED_TRACE(pattern);
    const crypto::SecretString config = secret_text(pattern);
    // The verdict is dropped on purpose here; the expectations inside watched do the testing.
    watched([&] { return check_sing_box_engine_config(config.view(), "naive", profile, context); });
  }
}

std::string golden_text(std::string_view name) {
  // The path starts at the source folder given by the build, so the test does not depend on the
  // working directory.
  return tessaryn::testing::read_file(std::string(TESSARYN_SOURCE_DIR) +
                                      "/tests/runtime/golden/" + std::string(name) + ".json");
}

TEST(AcceptanceWipes, CasklineEnvelopes) {
  // These values appear again in the helper and sing_box texts below and must be changed together
  // with them. The passphrase returns there as private_key_passphrase, and the SOCKS credentials
  // return twice, in the helper's socks section and in the socks outbound.
  const json::JsonValue profile = secret_json(R"({"host": "ssh.example.net", "port": 22,
      "username": "tess", "auth": {"mode": "key", "private_key": "@@@@", "passphrase": "@"},
      "tunnel_transport": {"mode": "websocket", "path": "/t", "use_tls": true,
                           "tls_server_name": "", "host_header": ""},
      "socks_auth": {"username": "@", "password": "@@"}})");
  const json::JsonValue policy = secret_json(R"({"dns": {"source": "profile", "route": "vpn",
      "upstreams": []}, "split": {"enabled": false, "mode": "allow", "domains": [],
      "applications": []}, "lan_bypass": false})");
  const json::JsonValue context = secret_json(kContext);
  // Host and port stand twice, under ssh and under websocket, because the websocket transport
  // connects to the SSH host of the profile.
  const std::string helper = R"({"schema_version": 1,
      "ssh": {"host": "ssh.example.net", "port": 22, "username": "tess", "host_key_policy": "tofu",
              "keep_alive_seconds": 15,
              "auth": {"mode": "key", "private_key": "@@@@", "private_key_passphrase": "@"}},
      "transport": {"mode": "websocket", "websocket": {"host": "ssh.example.net", "port": 22,
              "path": "/t", "use_tls": true, "tls_server_name": "", "host_header": "",
              "tls_verification": "system_or_tofu"}},
      "socks": {"listen_host": "127.0.0.1", "listen_port": 31884, "username": "@", "password": "@@"}})";
  // Only the route section comes from a golden file. The rest is spelled out here because it
  // carries the credentials patterns.
  const std::string sing_box = R"({"log": {"level": "warn", "timestamp": true},
      "dns": {"servers": [{"type": "tcp", "tag": "policy-dns-0", "server": "1.1.1.1",
              "server_port": 53, "detour": "caskline"}, {"tag": "local", "type": "local"}],
              "final": "policy-dns-0", "strategy": "prefer_ipv4"},
      "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Tessaryn",
              "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "route_address": ["0.0.0.0/0", "::/0"],
              "auto_route": true, "strict_route": true, "stack": "mixed"}],
      "outbounds": [{"type": "socks", "tag": "caskline", "server": "127.0.0.1", "server_port": 31884,
              "version": "5", "username": "@", "password": "@@"},
              {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
      "route": )" + golden_text("route_split_disabled") +
                               "}";
  const std::string envelope =
      R"({"schema_version": 1, "helper": )" + helper + R"(, "sing_box": )" + sing_box + "}";
  struct Case {
    std::string name;
    std::string pattern;
    bool accepted;
  };
  // Changes the first match in a fresh copy of the envelope, and the helper stands before
  // sing_box. The last case still reaches sing_box: its text ends in one brace and a comma, while
  // the helper's password is followed by two braces. The text must occur, since replace throws
  // std::out_of_range for a position that was not found.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = envelope;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const Case& c : {
           Case{"accepted", envelope, true},
           Case{"helper differs", with(R"("private_key": "@@@@")", R"("private_key": "@@@")"),
                false},
           // The tunnel client's reader quotes a refused value in its message
           // texts, so only a value without the secret is refused here.
           Case{"helper refused by the reader",
                with(R"("keep_alive_seconds": 15)", R"("keep_alive_seconds": "15")"), false},
           Case{"helper refused by validation",
                with(R"("keep_alive_seconds": 15)", R"("keep_alive_seconds": 0)"), false},
           Case{"sing_box differs", with(R"("password": "@@"},)", R"("password": "@"},)"), false},
       }) {
    SCOPED_TRACE(c.name);
    const crypto::SecretString config = secret_text(c.pattern);
    // Unlike the test above, this one checks the verdict too, so a clean heap cannot come from a
    // case that ended with the wrong answer. Refusals matter as much as acceptance, because an
    // early return must also wipe what was read so far.
    EXPECT_EQ(
        watched([&] { return check_caskline_envelope(config.view(), profile, policy, context); }),
        c.accepted);
  }
}

}  // namespace
}  // namespace tessaryn::runtime
