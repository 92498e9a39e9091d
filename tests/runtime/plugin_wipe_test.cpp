// Proves that the plugins leave no readable copy of credential material: every
// heap block released while a plugin reads a material and builds its payload
// is watched. Blocks of the secret allocator must come back zeroed
// (WipeObserver); every other block released through operator delete must not
// hold the secret marker. A program of its own: it replaces operator new.

#include <gtest/gtest.h>

#include <atomic>

#include "json/value.h"
#include "plugin_fixtures.h"
#include "runtime/plugin_execution.h"
#include "runtime/plugin_support.h"
#include "runtime/target_only_plugins/plugins.h"
#include "heap_marker_scan.h"
#include "wipe_observer.h"

namespace {

constexpr const char* kMarker = tessaryn::testing::kHeapMarker;
auto& g_watching = tessaryn::testing::heap_marker_watching;
auto& g_leaks = tessaryn::testing::heap_marker_hits;

}  // namespace

namespace tessaryn::runtime {
namespace {

using namespace fixtures;

// The material text with '@' replaced by the marker, built in wiping storage.
crypto::SecretString secret_text(std::string_view pattern) {
  crypto::SecretString text;
  for (const char c : pattern) {
    if (c == '@') {
      text.append(kMarker);
    } else {
      text.push_back(c);
    }
  }
  return text;
}

struct WipeCase {
  const char* name;
  const PluginShape* shape;
  std::string_view spec;
  const char* secret;  // '@' stands for the marker
  bool succeeds;
};

void PrintTo(const WipeCase& c, std::ostream* os) { *os << c.name; }

class PluginMaterialWipes : public ::testing::TestWithParam<WipeCase> {};

TEST_P(PluginMaterialWipes, NoPlainCopyOnAnyRoad) {
  const WipeCase& c = GetParam();
  auto payload = payload_for(*c.shape, c.spec, "{}");
  payload.materials.at("tgt_1").secret = secret_text(c.secret);
  const TargetOnlyPluginRegistry& registry = target_only_plugin_registry();

  g_leaks = 0;
  testing::WipeObserver observer;
  g_watching = true;
  bool succeeded = false;
  {
    auto secret = execute_target_plugin(registry, payload, "prf_1", "mem_AAAAAAAAAAAAAAAAAAAAAA");
    succeeded = secret.has_value();
    // The payload's profile holds the material until the caller drops it.
  }
  g_watching = false;
  EXPECT_EQ(succeeded, c.succeeds);
  EXPECT_EQ(g_leaks.load(), 0u) << "a non-secret block held the material";
  EXPECT_EQ(observer.dirty_blocks(), 0u);
  EXPECT_GT(observer.freed_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, PluginMaterialWipes,
    ::testing::Values(
        WipeCase{"naive", &kNaive, kNaiveSpec, R"({"username":"@","password":"@@"})", true},
        WipeCase{"naive_short_texts", &kNaive, kNaiveSpec, R"({"username":"@","password":"x"})",
                 true},
        WipeCase{"naive_without_password", &kNaive, kNaiveSpec, R"({"username":"@@@@"})", false},
        WipeCase{"naive_duplicate_key", &kNaive, kNaiveSpec,
                 R"({"username":"@","password":"@","password":"@@"})", false},
        WipeCase{"vless", &kVless, kVlessSpec, R"({"uuid":"@","other":"@@"})", true},
        WipeCase{"vless_uuid_not_text", &kVless, kVlessSpec, R"({"uuid":["@"],"x":"@"})", false},
        WipeCase{"caskline", &kCasklineDirect, kCasklineSpec,
                 R"({"username":"@","password":"@@@","private_key":"@"})", true},
        WipeCase{"caskline_password_number", &kCasklineDirect, kCasklineSpec,
                 R"({"username":"@@","password":1})", false},
        WipeCase{"trust_tunnel", &kTrustTunnel, kTrustTunnelSpec,
                 R"({"username":"@","password":"@ @"})", true},
        WipeCase{"trust_tunnel_trailing_content", &kTrustTunnel, kTrustTunnelSpec,
                 R"({"username":"@","password":"@"} @)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadSecretStringFieldWipes, TheParsedTreeAndTheReturnedCopy) {
  const TargetMaterial material{"t", "k", "c", secret_text(R"({"a":"@","b":{"c":["@@"]}})")};
  g_leaks = 0;
  testing::WipeObserver observer;
  g_watching = true;
  {
    auto found = read_secret_string_field(material, "a");
    ASSERT_TRUE(found.has_value());
    auto missing = read_secret_string_field(material, "b");
    ASSERT_FALSE(missing.has_value());
  }
  g_watching = false;
  EXPECT_EQ(g_leaks.load(), 0u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

TEST(PluginMaterialWipesWatch, SeesPlainCopies) {
  // The watch itself works: a plain std::string copy of the marker is caught.
  g_leaks = 0;
  g_watching = true;
  { std::string plain = std::string("prefix-") + kMarker; }
  g_watching = false;
  EXPECT_EQ(g_leaks.load(), 1u);
}

}  // namespace
}  // namespace tessaryn::runtime
