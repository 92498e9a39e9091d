// tessaryn-caskline-client end to end: a real OpenSSH sshd on loopback, the
// client in direct and HTTP CONNECT (tinyproxy) mode, curl as SOCKS client.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "sshd_peer.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kClient = TESSARYN_BINARY_DIR "/src/bin/tessaryn-caskline-client";

int run(const std::string& command) { return run_shell(command); }

class CasklineTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = SshdPeer::unavailable()) GTEST_SKIP() << *reason;
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is not installed";
    char pattern[] = "/tmp/caskline-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(sshd_.prepare(dir_));
    ssh_port_ = sshd_.port();
    http_port_ = pick_free_port();
    ASSERT_TRUE(sshd_.start()) << sshd_.errors();
    start_http_server();
  }

  void TearDown() override {
    client_.stop();
    proxy_.stop();
    http_.stop();
    sshd_.stop();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start_http_server() {
    fs::create_directories(dir_ / "www");
    write_text_file(dir_ / "www" / "index.html", "a local page\n");
    ASSERT_TRUE(http_.start({"/bin/sh", "-c",
                             "cd " + (dir_ / "www").string() +
                                 " && exec python3 -m http.server --bind 127.0.0.1 " +
                                 std::to_string(http_port_)},
                            dir_ / "http.out", dir_ / "http.err"));
    ASSERT_TRUE(wait_until([&] { return port_accepts(http_port_); }, 5000ms));
  }

  std::string config(const std::string& transport) const {
    return sshd_.helper_config(
        transport, R"({"listen_host":"127.0.0.1","listen_port":0,"username":"user","password":"pass"})");
  }
  std::string direct_transport() const { return sshd_.direct_transport(); }

  fs::path store() const { return dir_ / "trust" / "caskline-tofu-v1.json"; }

  // Starts the client; returns the SOCKS port of its ready line, or 0.
  std::uint16_t start_client(const std::string& text) {
    write_text_file(dir_ / "helper.json", text);
    client_.start({kClient, "--config", (dir_ / "helper.json").string()}, dir_ / "client.out",
                  dir_ / "client.err", {"TESSARYN_CASKLINE_TRUST_STORE=" + store().string()});
    // The ready line: "Caskline SOCKS5 ready on 127.0.0.1:PORT" and a line break.
    const std::string prefix = "Caskline SOCKS5 ready on 127.0.0.1:";
    auto ready_port = [&]() -> std::uint16_t {
      const std::string out = client_.out();
      if (!out.starts_with(prefix) || !out.ends_with("\n")) return 0;
      const std::string digits = out.substr(prefix.size(), out.size() - prefix.size() - 1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
      return static_cast<std::uint16_t>(std::stoi(digits));
    };
    wait_until([&] { return ready_port() != 0 || client_.wait_exit(0ms).has_value(); }, 15000ms);
    return ready_port();
  }

  std::string curl(std::uint16_t socks_port, const std::string& credentials, std::uint16_t port) {
    const std::string command = "curl -s -m 10 -x socks5h://" + credentials + "@127.0.0.1:" +
                                std::to_string(socks_port) + " http://127.0.0.1:" +
                                std::to_string(port) + "/ > " + (dir_ / "curl.out").string() +
                                " 2>&1; echo $? >> " + (dir_ / "curl.out").string();
    run(command);
    return read_text_file(dir_ / "curl.out");
  }

  std::string host_fingerprint() {
    run("ssh-keygen -lf " + sshd_.host_public_key().string() + " | cut -d' ' -f2 > " +
        (dir_ / "fp").string());
    std::string fp = read_text_file(dir_ / "fp");
    while (!fp.empty() && fp.back() == '\n') fp.pop_back();
    return fp;
  }

  fs::path dir_;
  std::uint16_t ssh_port_ = 0, http_port_ = 0;
  SshdPeer sshd_;
  ChildProcess http_, proxy_, client_;
};

TEST_F(CasklineTunnelTest, DirectModeServesSocksPinsTheHostKeyAndEndsWithTheSession) {
  const std::uint16_t socks = start_client(config(direct_transport()));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
  EXPECT_EQ(curl(socks, "user:wrong", http_port_), "97\n");  // SOCKS authentication refused

  const std::string fingerprint = host_fingerprint();
  ASSERT_TRUE(fingerprint.starts_with("SHA256:"));
  EXPECT_EQ(read_text_file(store()),
            "{\n  \"schema_version\": 1,\n  \"ssh_host_keys\": {\n    \"127.0.0.1:" +
                std::to_string(ssh_port_) + "\": \"" + fingerprint +
                "\"\n  },\n  \"tls_certificates\": {}\n}");

  const auto killed_at = std::chrono::steady_clock::now();
  sshd_.stop();
  const auto status = client_.wait_exit(4000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 3s);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_TRUE(client_.err().ends_with("tessaryn-caskline-client: SSH session closed\n"))
      << client_.err();
}

TEST_F(CasklineTunnelTest, HttpConnectModeThroughTinyproxy) {
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  const std::uint16_t proxy_port = pick_free_port();
  write_text_file(dir_ / "tinyproxy.conf", "Port " + std::to_string(proxy_port) +
                                               "\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\n"
                                               "LogLevel Error\nUser root\nGroup root\n");
  ASSERT_TRUE(proxy_.start({"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                           dir_ / "proxy.out", dir_ / "proxy.err"));
  ASSERT_TRUE(wait_until([&] { return port_accepts(proxy_port); }, 5000ms));

  const std::uint16_t socks = start_client(
      config(R"({"mode":"http_connect","http_connect":{"proxy_host":"127.0.0.1","proxy_port":)" +
             std::to_string(proxy_port) + R"(,"target_host":"127.0.0.1","target_port":)" +
             std::to_string(ssh_port_) +
             R"(,"tls_after_connect":false,"tls_server_name":"","tls_verification":"system_or_tofu"}})"));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
}

TEST_F(CasklineTunnelTest, ChangedHostKeyIsRefusedAndTheStoreKept) {
  fs::create_directories(store().parent_path());
  const std::string pinned = "{\n  \"schema_version\": 1,\n  \"ssh_host_keys\": {\n    \"127.0.0.1:" +
                             std::to_string(ssh_port_) +
                             "\": \"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\n  },\n"
                             "  \"tls_certificates\": {}\n}";
  write_text_file(store(), pinned);
  ::chmod(store().c_str(), 0600);
  EXPECT_EQ(start_client(config(direct_transport())), 0);
  const auto status = client_.wait_exit(5000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(client_.err(), "tessaryn-caskline-client: SSH handshake failed: Unknown server key\n");
  EXPECT_EQ(read_text_file(store()), pinned);
}

TEST_F(CasklineTunnelTest, RefusedChannelsAnswerCodeFiveAndAreReported) {
  sshd_.stop();
  ASSERT_TRUE(sshd_.start("PermitOpen 127.0.0.1:" + std::to_string(http_port_) + "\n"));
  const std::uint16_t socks = start_client(config(direct_transport()));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
  EXPECT_EQ(curl(socks, "user:pass", static_cast<std::uint16_t>(http_port_ + 1)), "97\n");
  EXPECT_TRUE(wait_until([&] { return client_.err().find("Caskline flow failed code=SSH_CHANNEL_OPEN_FAILED\n") != std::string::npos; }, 2000ms))
      << client_.err();
}

}  // namespace
}  // namespace tessaryn::testing
