// The configuration reader and the key loader leave no readable copy of a
// secret behind: every block released while watching is scanned for the
// marker that only the secret holds. And the running tunnel client, once it
// has authenticated and carried a SOCKS flow, holds no copy of any of its
// secrets anywhere in its memory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "caskline/config_reader.h"
#include "caskline/socks_flow.h"
#include "caskline/ssh_key.h"
#include "child_process.h"
#include "config_fixture.h"
#include "crypto/base64.h"
#include "fake_ssh_server.h"
#include "heap_marker_scan.h"
#include "json/record.h"
#include "platform/unique_fd.h"
#include "socks_flow.h"
#include "temporary_folder.h"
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

// The copies of `pair` on this thread's dead stack after `work` has run,
// having been written over it first, where a credential check's calls run,
// as what they may leave there would be (the registers that lazy binding
// saves on the stack, a buffer of the digest).
__attribute__((noinline, no_sanitize("address"))) std::size_t copies_left_on_stack(
    const std::string& pair, const std::function<void()>& work) {
  // Below every frame of the event loop that runs the check, and within the
  // depth the check clears below its own.
  constexpr std::size_t kBelow = 16 * 1024;
  constexpr std::size_t kBytes = 12 * 1024;
  volatile char* area = static_cast<char*>(__builtin_frame_address(0)) - kBelow - kBytes;
  std::string left(kBytes, '\0');
  for (std::size_t i = 0; i < kBytes; ++i) area[i] = pair[i % pair.size()];
  work();
  for (std::size_t i = 0; i < kBytes; ++i) left[i] = area[i];
  std::size_t copies = 0;
  for (auto at = left.find(pair); at != std::string::npos; at = left.find(pair, at + 1)) ++copies;
  return copies;
}

Awaitable<void> check_one_client(tcp::acceptor& acceptor, const SocksAuthSettings& auth,
                                 std::optional<Result<void>>& checked) {
  tcp::socket client = co_await acceptor.async_accept(asio::use_awaitable);
  checked = co_await negotiate_socks_auth(client, auth);
}

// A worker that has checked a SOCKS client's credentials goes on to wait for
// the client's request, or for another client: nothing need run over the
// stack of the check for as long as that takes, so the check clears it.
TEST(SecretCopies, ASocksCredentialCheckLeavesNoneOnItsStack) {
  const std::string user = "SOCKS username of the stack test";
  const std::string password = "SOCKS password of the stack test";
  SocksConfig socks;
  socks.username = SecretString(user);
  socks.password = SecretString(password);
  const SocksAuthSettings auth = make_socks_auth_settings(socks);
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::optional<Result<void>> checked;
  asio::co_spawn(context, check_one_client(acceptor, auth, checked), asio::detached);
  std::size_t left = 0;
  std::thread worker([&] { left = copies_left_on_stack(user + password, [&] { context.run(); }); });
  const auto client =
      tessaryn::testing::socks5_authenticate(acceptor.local_endpoint().port(), user, password);
  worker.join();
  ASSERT_TRUE(client.socket) << client.failure;
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(*checked) << checked->error();
  EXPECT_EQ(left, 0u);
}

#if defined(TESSARYN_CASKLINE_CLIENT)
using testing::FakeSshServer;

// A text only one secret of a test holds: 32 random letters and digits.
std::string random_marker() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string text;
  for (int i = 0; i < 32; ++i) text.push_back(kAlphabet[pick(device)]);
  return text;
}

struct Marker {
  std::string name;  // what a failure says; the text itself is never shown
  std::string text;
};

// The private half of an unencrypted OpenSSH Ed25519 key file: the 32-byte
// seed, as the key's decoding holds it in memory.
Result<std::string> ed25519_seed(const std::string& key_text) {
  std::string armored;
  std::istringstream lines(key_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-----")) armored += line;
  }
  const auto decoded = crypto::decode_base64(armored);
  if (!decoded) return fail("the key text is not base64");
  std::string_view rest(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  auto take = [&](std::size_t count) {
    const std::string_view field = rest.substr(0, count);
    rest.remove_prefix(field.size());
    return field;
  };
  auto field = [&] {  // a 4-byte big-endian length, then the bytes
    std::uint32_t size = 0;
    for (const char c : take(4)) size = (size << 8) | static_cast<unsigned char>(c);
    return take(size);
  };
  if (take(15) != std::string_view("openssh-key-v1\0", 15)) return fail("not an OpenSSH key");
  for (int i = 0; i < 3; ++i) field();  // cipher, KDF and its options: none
  take(4);                              // one key
  field();                              // its public key
  take(4 + 8);  // the private part's length, its two check words
  if (field() != "ssh-ed25519") return fail("not an unencrypted Ed25519 key");
  field();  // the public half
  const std::string_view private_half = field();  // the seed, then the public half
  if (private_half.size() != 64) return fail("the private half is not 64 bytes");
  return std::string(private_half.substr(0, 32));
}

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's shadow (its x86-64 layout): one byte of state for
// every eight bytes of memory and no data, terabytes of it reserved.
constexpr std::uint64_t kShadowBegin = 0x00007fff8000;
constexpr std::uint64_t kShadowEnd = 0x10007fff8000;
#endif

// The copies of each marker in every readable mapping of process `pid`:
// live and freed heap blocks, stacks, the libraries' data.
Result<std::vector<std::size_t>> copies_in_memory(pid_t pid, const std::vector<Marker>& markers) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  platform::UniqueFd memory(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!maps || !memory) return fail(std::string("cannot open its memory: ") + std::strerror(errno));
  std::size_t longest = 0;
  for (const Marker& marker : markers) longest = std::max(longest, marker.text.size());
  std::vector<std::size_t> copies(markers.size());
  constexpr std::size_t kBlock = 1 << 20;
  std::string buffer;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, access, offset, device, inode, name;
    fields >> range >> access >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    // The kernel's pages of clock data and system call entry read as errors.
    if (access[0] != 'r' || name.starts_with("[vvar") || name == "[vsyscall]") continue;
    const std::uint64_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
#if defined(__SANITIZE_ADDRESS__)
    if (begin >= kShadowBegin && end <= kShadowEnd) continue;
#endif
    // Each block is searched with the tail of the one before it, so that a
    // copy across the boundary is found; only copies that end in the new
    // part count.
    std::size_t carried = 0;
    for (std::uint64_t at = begin; at < end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, end - at));
      buffer.resize(carried + want);
      const ssize_t got =
          ::pread(memory.get(), buffer.data() + carried, want, static_cast<off_t>(at));
      if (got <= 0) return fail("cannot read " + range + " " + name + ": " + std::strerror(errno));
      buffer.resize(carried + static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < markers.size(); ++i) {
        const std::string& text = markers[i].text;
        for (auto found = buffer.find(text); found != std::string::npos;
             found = buffer.find(text, found + 1)) {
          if (found + text.size() > carried) ++copies[i];
        }
      }
      at += static_cast<std::uint64_t>(got);
      carried = std::min(buffer.size(), longest - 1);
      buffer.erase(0, buffer.size() - carried);
    }
  }
  return copies;
}

TEST(ClientMemory, HoldsNoSecretOnceAuthenticated) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the client makes itself undumpable: only root may read its memory";
  }
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ssh-keygen is not installed";

  // The scan sees a copy where there is one: in this process.
  const std::vector<Marker> own = {{"own marker", random_marker()}};
  const auto seen = copies_in_memory(::getpid(), own);
  ASSERT_TRUE(seen.has_value()) << seen.error();
  EXPECT_GT((*seen)[0], 0u);

  struct Case {
    std::string name;
    SshAuthMode mode;
  };
  for (const Case& c :
       {Case{"password login", SshAuthMode::kPassword}, Case{"key login", SshAuthMode::kKey}}) {
    SCOPED_TRACE(c.name);
    tessaryn::testing::TemporaryFolder folder;
    const fs::path dir = folder.path();
    std::vector<Marker> markers = {{"SOCKS username", random_marker()},
                                   {"SOCKS password", random_marker()}};
    FakeSshServer::Behaviour behaviour;
    behaviour.answer_channel_opens = true;
    behaviour.bytes_per_channel = 4096;
    CasklineClientConfig config = testing::valid_config();
    if (c.mode == SshAuthMode::kPassword) {
      markers.push_back({"SSH password", random_marker()});
      behaviour.password = markers.back().text;
      config.ssh.auth.password = SecretString(markers.back().text);
    } else {
      // An encrypted Ed25519 key (one KDF round: the test is not about its
      // strength). Its comment is readable only once the key is decrypted.
      // Made without a passphrase first, to read its private half.
      const Marker passphrase{"key passphrase", random_marker()};
      const Marker comment{"key comment", random_marker()};
      const std::string file = (dir / "key").string();
      ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C " + comment.text + " -f " + file)
                                .c_str()),
                0);
      const auto seed = ed25519_seed(tessaryn::testing::read_file(dir / "key"));
      ASSERT_TRUE(seed.has_value()) << seed.error();
      markers.push_back({"decoded private key", *seed});
      ASSERT_EQ(std::system(("ssh-keygen -q -p -a 1 -P '' -N " + passphrase.text + " -f " + file)
                                .c_str()),
                0);
      const std::string key = tessaryn::testing::read_file(dir / "key");
      // Every base64 line of the key text but the first, which is the same
      // in every key of its kind.
      std::istringstream lines(key);
      int number = 0;
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("-----")) continue;
        if (++number > 1 && line.size() >= 24)
          markers.push_back({"key text line " + std::to_string(number), line});
      }
      ASSERT_GE(number, 4);
      markers.push_back(passphrase);
      markers.push_back(comment);
      behaviour.authorized_key = dir / "key.pub";
      config.ssh.auth.mode = SshAuthMode::kKey;
      config.ssh.auth.password = SecretString();
      config.ssh.auth.private_key = SecretString(key);
      config.ssh.auth.private_key_passphrase = SecretString(passphrase.text);
    }
    FakeSshServer server(behaviour);
    config.ssh.host = SecretString("127.0.0.1");
    config.ssh.port = server.port();
    config.ssh.username = SecretString(behaviour.user);
    config.transport.direct->host = SecretString("127.0.0.1");
    config.transport.direct->port = server.port();
    config.socks.listen_port = 0;
    config.socks.username = SecretString(markers[0].text);
    config.socks.password = SecretString(markers[1].text);
    tessaryn::testing::write_file(dir / "helper.json", json::write_compact(config));

    tessaryn::testing::ChildProcess client;
    ASSERT_TRUE(client.start({TESSARYN_CASKLINE_CLIENT, "--config", (dir / "helper.json").string()},
                             dir / "client.out", dir / "client.err",
                             {"TESSARYN_CASKLINE_TRUST_STORE=" + (dir / "trust.json").string()}));
    std::uint16_t socks = 0;
    tessaryn::testing::wait_until(
        [&] {
          socks = tessaryn::testing::caskline_ready_port(client.out());
          return socks != 0 || client.wait_exit(std::chrono::milliseconds(0)).has_value();
        },
        std::chrono::seconds(30));
    ASSERT_NE(socks, 0) << client.err();
    // A flow with the credentials; the server fills its channel and ends it.
    const auto flow =
        tessaryn::testing::socks5_connect(socks, markers[0].text, markers[1].text, 80);
    ASSERT_TRUE(flow.socket) << flow.failure;
    EXPECT_EQ(
        tessaryn::testing::exchange(flow.socket.get(), "", behaviour.bytes_per_channel + 1).size(),
        behaviour.bytes_per_channel);
    ASSERT_EQ(server.auth_attempts(), 1);

    const auto copies = copies_in_memory(client.pid(), markers);
    ASSERT_TRUE(copies.has_value()) << copies.error();
    for (std::size_t i = 0; i < markers.size(); ++i) {
      EXPECT_EQ((*copies)[i], 0u) << markers[i].name << ": copies left in the client's memory";
    }
  }
}
#endif

}  // namespace
}  // namespace tessaryn::caskline
