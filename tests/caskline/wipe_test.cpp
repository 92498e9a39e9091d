// The configuration reader and the key loader leave no readable copy of a
// secret behind: every block released while watching is scanned for the
// marker that only the secret holds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "caskline/config_reader.h"
#include "caskline/ssh_key.h"
#include "config_fixture.h"
#include "heap_marker_scan.h"
#include "test_files.h"

namespace tessaryn::caskline {
namespace {

namespace fs = std::filesystem;
using tessaryn::testing::heap_marker_hits;
using tessaryn::testing::heap_marker_watching;

// 32 bytes holding the marker.
std::string secret() { return std::string(tessaryn::testing::kHeapMarker); }

// Released blocks holding the marker while `work` runs.
template <class Work>
std::size_t marked_blocks_released(Work&& work) {
  heap_marker_hits = 0;
  heap_marker_watching = true;
  work();
  heap_marker_watching = false;
  return heap_marker_hits.load();
}

TEST(SecretCopies, APlainCopyIsSeen) {
  const std::string text = secret();
  ASSERT_EQ(text.size(), 32u);
  EXPECT_GT(marked_blocks_released([&] { std::string copy(text.data(), text.size()); }), 0u);
}

TEST(SecretCopies, TheConfigurationReaderLeavesNone) {
  const std::string password = secret();
  const std::string text =
      R"({"schema_version":1,"ssh":{"host":"gw1","port":22,"username":"u","host_key_policy":"tofu",)"
      R"("keep_alive_seconds":15,"auth":{"mode":"password","password":")" + password +
      R"("}},"transport":{"mode":"direct","direct":{"host":"gw1","port":443,"use_tls":false,)"
      R"("tls_server_name":"","tls_verification":"system_or_tofu"}},)"
      R"("socks":{"listen_host":"127.0.0.1","listen_port":1080,"username":"s","password":")" + password + R"("}})";
  const auto path = fs::temp_directory_path() / "caskline-wipe-config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  const std::string refused = text + "x";
  EXPECT_EQ(marked_blocks_released([&] { EXPECT_TRUE(parse_caskline_client_config(text).has_value()); }), 0u);
  EXPECT_EQ(marked_blocks_released([&] { EXPECT_FALSE(parse_caskline_client_config(refused).has_value()); }), 0u);
  EXPECT_EQ(marked_blocks_released([&] { EXPECT_TRUE(load_caskline_client_config(path).has_value()); }), 0u);
  fs::remove(path);
}

TEST(SecretCopies, TheKeyLoaderLeavesNone) {
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
  char pattern[] = "/tmp/caskline-wipe-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string passphrase = secret();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '" + passphrase + "' -f " + (dir / "k").string()).c_str()), 0);
  const std::string key = tessaryn::testing::read_file(dir / "k");
  fs::remove_all(dir);
  CasklineClientConfig config = testing::valid_config();
  config.ssh.auth.mode = SshAuthMode::kKey;
  config.ssh.auth.private_key = SecretString(key);
  config.ssh.auth.private_key_passphrase = SecretString(passphrase);
  EXPECT_EQ(marked_blocks_released([&] {
              EXPECT_TRUE(load_ssh_private_key(config).has_value());
              EXPECT_TRUE(preflight_ssh_private_key(config).has_value());
            }),
            0u);
}

}  // namespace
}  // namespace tessaryn::caskline
