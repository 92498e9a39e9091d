#pragma once

// Shared pieces of the tests of the rendered-configuration acceptance: JSON
// literals, the inputs of a Caskline connection, and golden documents.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "built_program.h"
#include "json_text.h"
#include "test_files.h"

namespace tessaryn::runtime::testing {

// A JSON literal (the shared test parse, under the short name these tests use).
inline json::JsonValue js(std::string_view text) { return ::tessaryn::testing::parse(text); }

inline std::string compact(const json::JsonValue& value) { return json::to_compact_json(value); }

// A context as collect makes it: one IPv4 LAN with its gateway and resolver.
inline json::JsonValue home_network_context() {
  return js(R"({"capture_ipv6": true, "default_gateway": "192.168.1.1",
    "interface_index": 12, "interface_name": "Ethernet", "local_proxy_port": 31884,
    "on_link_prefixes": ["192.168.1.0/24", "fe80::/64"],
    "system_dns": ["udp://192.168.1.1", "udp://[fe80::1]"]})");
}

// A context of a bare link: no prefixes, no gateway.
inline json::JsonValue bare_network_context() {
  return js(R"({"capture_ipv6": false, "default_gateway": "", "interface_index": 3,
    "interface_name": "wan", "local_proxy_port": 31884, "on_link_prefixes": [],
    "system_dns": ["udp://9.9.9.9"]})");
}

inline json::JsonValue caskline_profile() {
  return js(R"({"host": "ssh.example.net", "port": 22, "username": "tess",
    "auth": {"mode": "password", "password": "ssh-secret"},
    "tunnel_transport": {"mode": "direct", "payload": "", "use_tls": true,
                         "tls_server_name": "ssh.example.net"}})");
}

// Compares with tests/runtime/golden/<name>.json; TESSARYN_UPDATE_GOLDEN=1
// writes the file instead (then read it through before committing it).
inline void expect_golden(const json::JsonValue& actual, std::string_view name) {
  const std::filesystem::path path = tessaryn::testing::source_folder() / "tests" /
                                     "runtime" / "golden" / (std::string(name) + ".json");
  if (const char* update = std::getenv("TESSARYN_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(path) << json::to_indented_json(actual) << "\n";
    return;
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "missing golden file " << path;
  const json::JsonValue expected = js(tessaryn::testing::read_file(path));
  EXPECT_TRUE(json::json_values_equal(actual, expected))
      << "golden " << name << " differs; actual:\n"
      << json::to_indented_json(actual);
}

}  // namespace tessaryn::runtime::testing
