#include "caskline/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include <libssh/libssh.h>

#include "caskline/trust_store.h"
#include "platform/file_io.h"
#include "config_fixture.h"
#include "fake_ssh_server.h"
#include "scoped_variable.h"
#include "test_files.h"
#include "trust_store_plants.h"

namespace tessaryn::caskline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeSshServer;
using testing::FreezableRelay;
using tessaryn::testing::ScopedVariable;

// A SOCKS flow without authentication to 127.0.0.1:80; -1 unless the
// reply says the channel opened.
int open_socks_flow(std::uint16_t socks) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(socks);
  const std::uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  std::uint8_t reply[12] = {};
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request, sizeof request, 0) == static_cast<ssize_t>(sizeof request)) {
    while (got < sizeof reply) {
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  if (got == sizeof reply && reply[3] == 0) return fd;
  ::close(fd);
  return -1;
}

// The name-lists of the first key-exchange message a client sends to a
// scripted peer that offers nothing itself.
std::vector<std::string> client_key_exchange_lists(tcp::acceptor& acceptor) {
  tcp::socket socket(acceptor.get_executor());
  acceptor.accept(socket);
  asio::write(socket, asio::buffer(std::string("SSH-2.0-ScriptedPeer\r\n")));
  asio::streambuf banner;
  asio::read_until(socket, banner, "\r\n");
  std::string rest(asio::buffers_begin(banner.data()), asio::buffers_end(banner.data()));
  rest.erase(0, rest.find("\r\n") + 2);
  auto take = [&](std::size_t n) {
    while (rest.size() < n) {
      char more[4096];
      const std::size_t got = socket.read_some(asio::buffer(more));
      rest.append(more, got);
    }
    std::string out = rest.substr(0, n);
    rest.erase(0, n);
    return out;
  };
  auto u32 = [](const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
  };
  const std::uint32_t length = u32(take(4), 0);
  const std::string packet = take(length);
  std::vector<std::string> lists;
  if (packet.size() < 18 || packet[1] != 20) return lists;  // SSH_MSG_KEXINIT
  std::size_t at = 1 + 1 + 16;
  for (int i = 0; i < 10 && at + 4 <= packet.size(); ++i) {
    const std::uint32_t n = u32(packet, at);
    lists.push_back(packet.substr(at + 4, n));
    at += 4 + n;
  }
  return lists;
}

class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/caskline-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("TESSARYN_CASKLINE_TRUST_STORE", (dir_ / "trust.json").c_str(), 1);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }
  void TearDown() override {
    join_session();
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
    ::unsetenv("TESSARYN_CASKLINE_TRUST_STORE");
    fs::remove_all(dir_);
  }

  CasklineClientConfig config_for(std::uint16_t port) {
    CasklineClientConfig c = testing::valid_config();
    c.ssh.host = SecretString("127.0.0.1");
    c.ssh.port = port;
    c.ssh.username = SecretString("u");
    c.transport.direct->host = SecretString("127.0.0.1");
    c.transport.direct->port = port;
    c.socks.listen_port = 0;
    return c;
  }

  // Generous limits, so a slow machine (sanitizers, two cores) passes; the
  // silent-server test shortens the handshake limit itself.
  void start(CasklineClientConfig config, Clock::duration handshake_timeout = 10s,
             ClientSettings settings = {}) {
    settings.ssh.handshake_timeout = handshake_timeout;
    settings.ssh.auth_timeout = 10s;
    settings.supervision.flow_setup = 1s;
    settings.supervision.session_check = 50ms;
    settings.supervision.channel_open_budget = 2;
    settings.output.ready = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      socks_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    };
    settings.output.failure_line = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    end_ = end_promise_.get_future();
    session_ = std::thread([this, config = std::move(config), settings]() mutable {
      end_promise_.set_value(run_caskline_client(std::move(config), runtime_, settings));
    });
  }

  // A server that sends `bytes` on every channel it opens, and the session
  // over it.
  std::unique_ptr<FakeSshServer> start_bulk_server(std::size_t bytes, std::size_t settle_window_after = 0) {
    FakeSshServer::Behaviour behaviour;
    behaviour.answer_channel_opens = true;
    behaviour.bytes_per_channel = bytes;
    behaviour.settle_window_after = settle_window_after;
    auto server = std::make_unique<FakeSshServer>(behaviour);
    start(config_for(server->port()));
    return server;
  }

  std::string end_text(std::chrono::milliseconds limit = 15s) {
    if (end_.wait_for(limit) != std::future_status::ready) return "(still running)";
    return end_.get();
  }

  // A session that never ends would hang the test binary at the join until
  // CTest's limit, with its output unprinted: end it loudly instead.
  void join_session() {
    if (!session_.joinable()) return;
    if (end_.valid() && end_.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      std::fflush(stdout);
      std::abort();
    }
    session_.join();
  }

  std::uint16_t wait_ready() {
    for (int i = 0; i < 1500; ++i) {
      {
        std::lock_guard lock(mutex_);
        if (socks_port_ != 0) return socks_port_;
      }
      if (end_.wait_for(10ms) == std::future_status::ready) return 0;
    }
    return 0;
  }

  fs::path dir_;
  asio::io_context runtime_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{runtime_.get_executor()};
  std::vector<std::thread> threads_;
  std::thread session_;
  std::promise<std::string> end_promise_;
  std::future<std::string> end_;
  std::mutex mutex_;
  std::uint16_t socks_port_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(ClientSessionTest, PasswordModeServesUntilTheServerGoes) {
  FakeSshServer server({});
  start(config_for(server.port()));
  ASSERT_NE(wait_ready(), 0) << end_text(0ms);
  const auto stored = read_trust_records(tessaryn::testing::read_file(dir_ / "trust.json"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ssh_host_keys.count("127.0.0.1:" + std::to_string(server.port())), 1u);

  const auto dropped_at = std::chrono::steady_clock::now();
  server.drop_connection();
  EXPECT_EQ(end_text(), "SSH session closed");
  // At a session check, not at the next keep-alive 15 s on.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 10s);
}

TEST_F(ClientSessionTest, UnansweredKeepAlivesEndTheSession) {
  FakeSshServer server({});
  testing::FreezableRelay relay(server.port());
  CasklineClientConfig config = config_for(relay.port());
  config.ssh.keep_alive_seconds = 1;
  start(std::move(config));
  ASSERT_NE(wait_ready(), 0);
  relay.freeze();
  const auto frozen_at = std::chrono::steady_clock::now();
  EXPECT_EQ(end_text(), "SSH session closed");
  // Requests go out one second apart from the start of the session; the
  // session is given up at the tick after the third unanswered one, not
  // earlier (an idle second before the first request is no unanswered one).
  EXPECT_GE(std::chrono::steady_clock::now() - frozen_at, 3500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - frozen_at, 7s);
}

TEST_F(ClientSessionTest, AnsweredKeepAlivesKeepAnIdleSession) {
  FakeSshServer server({});
  CasklineClientConfig config = config_for(server.port());
  config.ssh.keep_alive_seconds = 1;
  start(std::move(config));
  ASSERT_NE(wait_ready(), 0);
  // Longer than a server that stopped answering would be given.
  EXPECT_EQ(end_.wait_for(4500ms), std::future_status::timeout);
  server.drop_connection();
  EXPECT_EQ(end_text(), "SSH session closed");
}

TEST_F(ClientSessionTest, AuthenticationOutcomes) {
  struct Case {
    const char* name;
    FakeSshServer::Behaviour behaviour;
    std::function<void(CasklineClientConfig&)> configure;
    const char* end;  // nullptr: serves
    int attempts;     // password and key requests the server saw
  };
  ssh_key key = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  char* exported = nullptr;
  ASSERT_EQ(ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &exported), SSH_OK);
  const std::string key_text = exported;
  ssh_string_free_char(exported);
  ssh_key_free(key);
  auto key_mode = [key_text](const char* fallback) {
    return [key_text, fallback](CasklineClientConfig& c) {
      c.ssh.auth.mode = SshAuthMode::kKey;
      c.ssh.auth.private_key = SecretString(key_text);
      c.ssh.auth.password = SecretString(fallback);
    };
  };
  FakeSshServer::Behaviour partial;
  partial.right_password = FakeSshServer::PasswordAnswer::kPartial;
  const Case cases[] = {
      {"wrong password", {}, [](auto& c) { c.ssh.auth.password = SecretString("nope"); },
       "SSH authentication was rejected", 1},
      {"partial success counts as refusal", partial, [](auto&) {}, "SSH authentication was rejected", 1},
      {"key refused, no fallback", {}, key_mode(""), "SSH authentication was rejected", 1},
      {"key refused, fallback accepted", {}, key_mode("pw"), nullptr, 2},
      {"key refused, fallback refused", {}, key_mode("nope"), "SSH authentication was rejected", 2},
      // C-string credentials would be cut at the NUL and sent as "pw" and "u".
      {"NUL in the password",
       {},
       [](auto& c) { c.ssh.auth.password = SecretString(std::string_view("pw\0x", 4)); },
       "SSH authentication was rejected", 0},
      {"NUL in the user name",
       {},
       [](auto& c) { c.ssh.username = SecretString(std::string_view("u\0root", 6)); },
       "SSH authentication was rejected", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSshServer server(c.behaviour);
    // Each server has a key of its own, and a port an earlier case's server
    // may have had: the cases do not share what was trusted.
    fs::remove(dir_ / "trust.json");
    CasklineClientConfig config = config_for(server.port());
    c.configure(config);
    end_promise_ = {};
    socks_port_ = 0;
    start(std::move(config));
    if (c.end == nullptr) {
      EXPECT_NE(wait_ready(), 0);
      server.drop_connection();
      EXPECT_EQ(end_text(), "SSH session closed");
    } else {
      EXPECT_EQ(end_text(), c.end);
    }
    EXPECT_EQ(server.auth_attempts(), c.attempts);
    join_session();
  }
}

TEST_F(ClientSessionTest, UnansweredChannelOpensTimeOutAndExhaustTheBudget) {
  FakeSshServer server({});
  start(config_for(server.port()));
  const std::uint16_t socks = wait_ready();
  ASSERT_NE(socks, 0);
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(socks);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint8_t request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
    ::send(fd, request, sizeof request, 0);
    std::uint8_t reply[64];
    std::size_t got = 0;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, 2u);  // the method selection, then the connection closes unanswered
    ::close(fd);
  }
  EXPECT_EQ(end_text(), "SSH_CHANNEL_OPEN_BUDGET_EXHAUSTED");
  EXPECT_EQ(server.channel_opens(), 2);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(lines_, std::vector<std::string>{"Caskline flow failed code=SSH_CHANNEL_OPEN_TIMEOUT"});
}

TEST_F(ClientSessionTest, ServerSilentAfterTheBannerTimesOutTheHandshake) {
  asio::io_context scratch;
  tcp::acceptor acceptor(scratch, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread peer([&] {
    tcp::socket socket(scratch);
    acceptor.accept(socket);
    asio::write(socket, asio::buffer(std::string("SSH-2.0-Silent\r\n")));
    // Silent until the client gives up (a peer that closed first would end
    // the handshake another way), or 30 s pass.
    const auto end = std::chrono::steady_clock::now() + 30s;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::read(socket.native_handle(), buffer, sizeof buffer) <= 0) break;
    }
  });
  start(config_for(acceptor.local_endpoint().port()), 300ms);
  EXPECT_EQ(end_text(), "SSH handshake timed out");
  peer.join();
}

TEST_F(ClientSessionTest, ServerClosingAtOnceFailsTheHandshake) {
  asio::io_context scratch;
  tcp::acceptor acceptor(scratch, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread peer([&] {
    tcp::socket socket(scratch);
    acceptor.accept(socket);
  });
  start(config_for(acceptor.local_endpoint().port()));
  EXPECT_TRUE(end_text().starts_with("SSH handshake failed: ")) ;
  peer.join();
}

TEST_F(ClientSessionTest, ChannelsKeepTwoMebibytesOfWindowOpen) {
  const std::size_t sent = 8 << 20;
  auto server = start_bulk_server(sent, sent / 2);
  const int fd = open_socks_flow(wait_ready());
  ASSERT_GE(fd, 0);
  std::size_t received = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(received, sent);
  // The window is topped up to 2097152 bytes once three packets of it are
  // used; a server that waits for the client to catch up sees that less at
  // most those packets. libssh on its own never offers more than 1280000.
  EXPECT_GE(server->largest_window(), 1900000u);
  server->drop_connection();
  EXPECT_EQ(end_text(), "SSH session closed");
}

TEST_F(ClientSessionTest, AClientThatStopsReadingStopsTheServer) {
  auto server = start_bulk_server(256 << 20);
  const int fd = open_socks_flow(wait_ready());
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(1500ms);
  // The socket buffers of the SOCKS connection and one window; nothing
  // near what the server would send unchecked.
  EXPECT_LT(server->bytes_sent(), std::size_t{32} << 20);
  ::close(fd);
  const auto dropped_at = std::chrono::steady_clock::now();
  server->drop_connection();
  EXPECT_EQ(end_text(), "SSH session closed");
  // Not at the next keep-alive, 15 s on: the end of stream may have been
  // read inside a channel call.
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 5s);
}

TEST_F(ClientSessionTest, ChannelsTheServerOpensAreRefused) {
  FakeSshServer::Behaviour behaviour;
  behaviour.open_channel_after_login = true;
  FakeSshServer server(behaviour);
  start(config_for(server.port()));
  ASSERT_NE(wait_ready(), 0);
  for (int i = 0; i < 500 && server.server_open() == FakeSshServer::ServerOpen::kNotTried; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.server_open(), FakeSshServer::ServerOpen::kRefused);
  server.drop_connection();
  EXPECT_EQ(end_text(), "SSH session closed");
}

TEST_F(ClientSessionTest, AFailedWaitOfTheOwnerThreadEndsTheSession) {
  FakeSshServer server({});
  ClientSettings settings;
  settings.ssh.relay_wait = [](std::span<platform::DescriptorWait>, int) -> Result<std::size_t, platform::OsError> {
    return fail(platform::OsError{EINVAL});
  };
  start(config_for(server.port()), 10s, settings);
  EXPECT_EQ(end_text(5s), "SSH session closed");
}

TEST_F(ClientSessionTest, KeyExchangeOffersThePreferredLists) {
  asio::io_context scratch;
  tcp::acceptor acceptor(scratch, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::string> lists;
  std::thread peer([&] { lists = client_key_exchange_lists(acceptor); });
  start(config_for(acceptor.local_endpoint().port()), 1s);
  peer.join();
  EXPECT_NE(end_text(), "(still running)");
  ASSERT_EQ(lists.size(), 10u);
  // libssh 0.10 has neither the ML-KEM hybrid nor groups 15 and 17; its
  // group exchange (2048/2048/8192 bits) comes after group 16.
  EXPECT_EQ(lists[0],
            "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group18-sha512,"
            "diffie-hellman-group16-sha512,diffie-hellman-group-exchange-sha256,"
            "diffie-hellman-group14-sha256,ext-info-c,kex-strict-c-v00@openssh.com");
  EXPECT_EQ(lists[1],
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
            "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(lists[i], "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr");
  }
  for (std::size_t i : {4u, 5u}) {
    EXPECT_EQ(lists[i], "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256");
  }
  for (std::size_t i : {6u, 7u}) EXPECT_EQ(lists[i], "none,zlib,zlib@openssh.com");
}

TEST_F(ClientSessionTest, TheTrustStoreLockIsGivenUpAtTheHandshakeDeadline) {
  FakeSshServer server({});
  auto lock = platform::lock_folder(dir_);
  ASSERT_TRUE(lock.has_value());
  const auto started = std::chrono::steady_clock::now();
  start(config_for(server.port()), 1500ms);
  // Named, not passed off as a silent server.
  EXPECT_EQ(end_text(5s), "SSH handshake failed: Caskline trust store " +
                              (dir_ / "trust.json").string() +
                              " was locked by another process for the whole time limit");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// Run from a shell (no ProgramData), the client keeps its pins in its
// account's own folder, made for that account alone; never in the
// temporary folder every account shares.
TEST_F(ClientSessionTest, RunFromAShellItKeepsItsPinsInItsAccountsFolder) {
  ScopedVariable store("TESSARYN_CASKLINE_TRUST_STORE", nullptr);
  ScopedVariable program_data("ProgramData", nullptr);
  ScopedVariable local("LOCALAPPDATA", nullptr);
  ScopedVariable state("XDG_STATE_HOME", (dir_ / "state").c_str());
  ScopedVariable temporary("TMPDIR", dir_.c_str());
  FakeSshServer server({});
  start(config_for(server.port()));
  ASSERT_NE(wait_ready(), 0) << end_text(0ms);
  const fs::path pins = dir_ / "state/Tessaryn/trust/caskline-tofu-v1.json";
  const auto stored = read_trust_records(tessaryn::testing::read_file(pins));
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(stored->ssh_host_keys.count("127.0.0.1:" + std::to_string(server.port())), 1u);
  for (const fs::path& folder : {dir_ / "state", dir_ / "state/Tessaryn", pins.parent_path()}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700)) << folder;
  }
  server.drop_connection();
  EXPECT_EQ(end_text(), "SSH session closed");
}

// What another account or a stray process put where a client run from a
// shell keeps its pins ends the handshake within its time limit, closed:
// the error names the store and its fault, and no pin is written.
TEST_F(ClientSessionTest, RunFromAShellPlantsInItsStoreFailTheHandshakeClosed) {
  ScopedVariable store_variable("TESSARYN_CASKLINE_TRUST_STORE", nullptr);
  ScopedVariable program_data("ProgramData", nullptr);
  ScopedVariable local("LOCALAPPDATA", nullptr);
  constexpr auto kLimit = 1500ms;
  const bool another_account = ::geteuid() == 0;
  fs::permissions(dir_, fs::perms(0755));  // for nobody to reach its plants
  int number = 0;
  for (const testing::TrustStorePlant& plant : testing::trust_store_plants()) {
    SCOPED_TRACE(plant.name);
    if (plant.needs_another_account && !another_account) continue;
    const fs::path case_folder = dir_ / std::to_string(number++);
    const fs::path base = testing::make_shared_base(case_folder);
    const fs::path store = testing::store_below(base);
    ScopedVariable state("XDG_STATE_HOME", base.c_str());
    // Where the shared temporary folder led a run from a shell.
    ScopedVariable temporary("TMPDIR", base.c_str());
    const platform::UniqueFd held = plant.plant(store, case_folder);
    FakeSshServer server({});
    end_promise_ = {};
    socks_port_ = 0;
    const auto started = std::chrono::steady_clock::now();
    start(config_for(server.port()), kLimit);
    std::string end = end_text(kLimit + 8s);
    if (end == "(still running)") {
      ADD_FAILURE() << "the session hangs or serves";
      testing::release_fifo(store);
      server.drop_connection();
      end = end_text();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + 2s);
    EXPECT_EQ(end,
              "SSH handshake failed: Caskline trust store " + store.string() + plant.fault(store));
    EXPECT_FALSE(
        testing::pin_written_below(case_folder, "127.0.0.1:" + std::to_string(server.port())));
    join_session();
  }
  if (!another_account)
    GTEST_SKIP() << "only root can plant as another account; the other plants passed";
}

TEST(SshAuthentication, WipesEveryCredentialWhateverTheOutcome) {
  for (const char* password : {"pw", "wrong"}) {
    SCOPED_TRACE(password);
    FakeSshServer server({});
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    CasklineClientConfig config = testing::valid_config();
    config.ssh.username = SecretString("u");
    config.ssh.auth.password = SecretString(password);
    config.ssh.auth.private_key = SecretString("key text");
    config.ssh.auth.private_key_passphrase = SecretString("passphrase");
    auto tunnel = SshTunnel::handshake(fd, config.ssh, [](const std::string&, Clock::time_point) {
      return Result<bool>(true);
    }, {});
    ASSERT_TRUE(tunnel.has_value()) << tunnel.error();
    EXPECT_EQ((*tunnel)->authenticate(config.ssh, std::nullopt).has_value(), password == std::string("pw"));
    EXPECT_TRUE(config.ssh.auth.password.empty());
    EXPECT_TRUE(config.ssh.auth.private_key.empty());
    EXPECT_TRUE(config.ssh.auth.private_key_passphrase.empty());
  }
}

}  // namespace
}  // namespace tessaryn::caskline
