// The HTTPS client against a python3 ssl server on loopback, trusting the
// test CA through a private machine's trust file, directly and through
// tinyproxy.
#include "platform/https_client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/system_error.h"
#include "child_process.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "scoped_variable.h"
#include "temporary_machine.h"
#include "test_files.h"
#include "tessaryn_paths.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTestCa = fs::path(TESSARYN_SOURCE_DIR) / "tests/support/test-ca";
const fs::path kServer = fs::path(TESSARYN_SOURCE_DIR) / "tests/peers/https_server.py";

// The server with one certificate, on a port of its own.
class HttpsPeer {
 public:
  explicit HttpsPeer(const std::string& name) {
    auto process = spawn({.program = "/usr/bin/python3",
                          .arguments = {kServer.string(), (kTestCa / (name + ".pem")).string(),
                                        (kTestCa / (name + ".key")).string()},
                          .std_out = Stdio::pipe(),
                          .std_err = Stdio::inherit()});
    if (!process) return;
    process_.emplace(std::move(*process));
    UniqueFd out = process_->take_stdout();
    std::string line;
    std::byte c{};
    while (line.size() < 8 && read_some(out.get(), std::span(&c, 1)).value_or(0) == 1 &&
           c != std::byte{'\n'})
      line += static_cast<char>(c);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      port_ = std::stoi(line);
  }
  ~HttpsPeer() {
    if (process_) {
      (void)process_->kill();
      (void)process_->wait_for(5s);
    }
  }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::optional<Process> process_;
  int port_ = 0;
};

struct Body {
  std::string bytes;
  std::size_t chunks = 0;
  std::size_t largest_chunk = 0;
};

Result<Body, HttpsError> read_body(HttpsResponse& response, const std::atomic<bool>& cancelled) {
  Body body;
  std::vector<std::byte> buffer(2 * kHttpsChunkBytes);
  for (;;) {
    std::size_t n = TRY(response.read(buffer, cancelled));
    if (n == 0) return body;
    ++body.chunks;
    body.largest_chunk = std::max(body.largest_chunk, n);
    body.bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
}

class HttpsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = std::make_unique<HttpsPeer>("server");
    untrusted_ = std::make_unique<HttpsPeer>("untrusted-server");
  }
  static void TearDownTestSuite() {
    peer_.reset();
    untrusted_.reset();
  }
  void SetUp() override {
    ASSERT_NE(peer_->port(), 0) << "the python3 HTTPS server did not start";
    fs::create_directories(machine_.root() / "etc/ssl/certs");
    fs::copy_file(kTestCa / "ca.pem", machine_.root() / "etc/ssl/certs/ca-certificates.crt");
  }

  std::unique_ptr<HttpsClient> client(const HttpsSettings& settings = {}) {
    auto made = make_https_client(settings);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  static inline std::unique_ptr<HttpsPeer> peer_, untrusted_;
  testing::TemporaryMachine machine_;
  testing::ScopedVariable no_proxy_{"no_proxy", nullptr}, no_proxy_upper_{"NO_PROXY", nullptr};
  testing::ScopedVariable proxy_{"https_proxy", nullptr}, proxy_upper_{"HTTPS_PROXY", nullptr};
  testing::ScopedVariable all_proxy_{"all_proxy", nullptr}, all_proxy_upper_{"ALL_PROXY", nullptr};
  const std::atomic<bool> not_cancelled_{false};
};

TEST_F(HttpsClientTest, TwoRequestsThroughOneClientInChunks) {
  auto https = client();
  auto manifest = https->get(peer_->url("/bytes/1000"), not_cancelled_);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text;
  EXPECT_EQ((*manifest)->status(), 200);
  EXPECT_EQ((*manifest)->content_length(), "1000");
  auto small = read_body(**manifest, not_cancelled_);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->bytes.size(), 1000u);
  manifest->reset();

  auto msi = https->get(peer_->url("/bytes/300000"), not_cancelled_);
  ASSERT_TRUE(msi.has_value()) << msi.error().text;
  auto large = read_body(**msi, not_cancelled_);
  ASSERT_TRUE(large.has_value()) << large.error().text;
  ASSERT_EQ(large->bytes.size(), 300000u);
  for (std::size_t i = 0; i < large->bytes.size(); i += 4999)
    ASSERT_EQ(static_cast<unsigned char>(large->bytes[i]), i % 251) << i;
  EXPECT_LE(large->largest_chunk, kHttpsChunkBytes);
  EXPECT_GE(large->chunks, 5u);
}

TEST_F(HttpsClientTest, TheRequestAsksForNoEncodingAndSpeaksHttp11) {
  auto https = client();
  auto response = https->get(peer_->url("/request"), not_cancelled_);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  auto head = read_body(**response, not_cancelled_);
  ASSERT_TRUE(head.has_value());
  EXPECT_TRUE(head->bytes.starts_with("GET /request HTTP/1.1\r\n")) << head->bytes;
  EXPECT_EQ(head->bytes.find("ccept-Encoding"), std::string::npos) << head->bytes;
}

TEST_F(HttpsClientTest, FailedRequests) {
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  } cases[] = {
      {"a redirect", peer_->url("/redirect"), "HTTPS request failed: HTTP status 302"},
      {"not found", peer_->url("/missing"), "HTTPS request failed: HTTP status 404"},
      {"a head of 32769 bytes", peer_->url("/head/32769"), "HTTPS response head exceeds 32768 bytes"},
      {"an untrusted certificate", untrusted_->url("/bytes/10"), "HTTPS request failed: "},
      {"plain http", "http://127.0.0.1:" + std::to_string(peer_->port()) + "/bytes/10",
       "HTTPS request failed: not an https URL"},
      // HTTP/1.1 requires a Content-Length made of digits: libcurl refuses
      // the answer.
      {"letters as Content-Length", peer_->url("/letters"), "HTTPS request failed: "},
  };
  auto https = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = https->get(c.url, not_cancelled_);
    ASSERT_FALSE(response.has_value());
    EXPECT_FALSE(response.error().cancelled);
    EXPECT_TRUE(response.error().text.starts_with(c.error)) << response.error().text;
  }
  // The client serves on after each failure; a head of exactly the limit passes.
  auto whole = https->get(peer_->url("/head/32768"), not_cancelled_);
  ASSERT_TRUE(whole.has_value()) << whole.error().text;
  EXPECT_EQ(read_body(**whole, not_cancelled_)->bytes, "ok");
}

TEST_F(HttpsClientTest, TheHeadAndTheBodyHaveTheirOwnTimeLimits) {
  auto https = client({.head_timeout = 500ms, .body_timeout = 500ms});
  auto start = std::chrono::steady_clock::now();
  auto head = https->get(peer_->url("/stall-head"), not_cancelled_);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().text, "HTTPS response head timed out");

  auto response = https->get(peer_->url("/stall-body"), not_cancelled_);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  auto body = read_body(**response, not_cancelled_);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().text, "HTTPS response body timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HttpsClientTest, ContentLengthArrivesRaw) {
  auto https = client();
  auto response = https->get(peer_->url("/plus/1234"), not_cancelled_);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ((*response)->content_length(), "+1234");
  EXPECT_EQ(read_body(**response, not_cancelled_)->bytes.size(), 1234u);
}

TEST_F(HttpsClientTest, ARaisedFlagStopsBeforeTheNextChunk) {
  auto https = client();
  auto response = https->get(peer_->url("/bytes/4000000"), not_cancelled_);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  std::atomic<bool> cancelled{false};
  std::vector<std::byte> buffer(kHttpsChunkBytes);
  auto first = (*response)->read(buffer, cancelled);
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0u);
  cancelled = true;
  auto next = (*response)->read(buffer, cancelled);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().cancelled);
  // The transfer is over: the client goes on with the next request.
  cancelled = false;
  auto after = https->get(peer_->url("/bytes/10"), not_cancelled_);
  ASSERT_TRUE(after.has_value()) << after.error().text;
  EXPECT_EQ(read_body(**after, cancelled)->bytes.size(), 10u);
}

// The places held against name look-ups left behind are for transfers that
// may still be looking up: long downloads on connections their clients
// reused (which open no socket) leave room for a fifth transfer.
TEST_F(HttpsClientTest, DownloadsOnReusedConnectionsLeaveRoomForMoreTransfers) {
  std::vector<std::unique_ptr<HttpsClient>> clients;
  std::vector<std::unique_ptr<HttpsResponse>> downloads;
  std::vector<std::size_t> read;
  std::vector<std::byte> buffer(kHttpsChunkBytes);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    clients.push_back(client());
    auto first = clients.back()->get(peer_->url("/bytes/10"), not_cancelled_);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    ASSERT_TRUE(read_body(**first, not_cancelled_).has_value());
    first->reset();
    auto download = clients.back()->get(peer_->url("/bytes/4000000"), not_cancelled_);
    ASSERT_TRUE(download.has_value()) << download.error().text;
    read.push_back((*download)->read(buffer, not_cancelled_).value_or(0));
    ASSERT_GT(read.back(), 0u);
    downloads.push_back(std::move(*download));
  }
  auto other = client({.connect_timeout = 2s});
  auto fifth = other->get(peer_->url("/bytes/10"), not_cancelled_);
  ASSERT_TRUE(fifth.has_value()) << fifth.error().text;
  EXPECT_EQ(read_body(**fifth, not_cancelled_)->bytes.size(), 10u);
  // The downloads read on to their end.
  for (std::size_t i = 0; i < downloads.size(); ++i) {
    auto rest = read_body(*downloads[i], not_cancelled_);
    ASSERT_TRUE(rest.has_value()) << rest.error().text;
    EXPECT_EQ(rest->bytes.size() + read[i], 4000000u);
  }
}

// A flag raised while the client waits on a peer that says nothing ends the
// wait, whatever it waits for: the TLS handshake (a peer that takes the
// connection and never answers), the response head, the rest of the body.
TEST_F(HttpsClientTest, ARaisedFlagEndsEveryWaitOnASilentPeer) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  {
    SCOPED_TRACE("the TLS handshake");
    auto https = client();
    std::atomic<bool> cancelled{false};
    auto request = std::async(std::launch::async, [&] { return https->get(silent, cancelled); });
    pollfd waiting{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection.valid());
    cancelled = true;
    // The connection is closed soon after: what the client sent, then the end.
    const auto raised = std::chrono::steady_clock::now();
    char sink[4096];
    pollfd readable{connection.get(), POLLIN, 0};
    while (::poll(&readable, 1, 2000) == 1 && ::read(connection.get(), sink, sizeof sink) > 0) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 2s) << "the connection stayed open";
    auto response = request.get();
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().cancelled) << response.error().text;
  }
  {
    // Unanswered, the peer sends the head after 3 s.
    SCOPED_TRACE("the response head");
    auto https = client();
    std::atomic<bool> cancelled{false};
    std::jthread raise([&] {
      std::this_thread::sleep_for(300ms);
      cancelled = true;
    });
    auto response = https->get(peer_->url("/stall-head"), cancelled);
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().cancelled) << response.error().text;
  }
  {
    // Unanswered, the peer sends nothing more, and the body times out.
    SCOPED_TRACE("the body");
    auto https = client({.body_timeout = 10s});
    std::atomic<bool> cancelled{false};
    auto response = https->get(peer_->url("/stall-body"), cancelled);
    ASSERT_TRUE(response.has_value()) << response.error().text;
    std::vector<std::byte> buffer(kHttpsChunkBytes);
    auto first = (*response)->read(buffer, cancelled);
    ASSERT_TRUE(first.has_value());
    std::jthread raise([&] {
      std::this_thread::sleep_for(300ms);
      cancelled = true;
    });
    auto rest = (*response)->read(buffer, cancelled);
    ASSERT_FALSE(rest.has_value());
    EXPECT_TRUE(rest.error().cancelled) << rest.error().text;
  }
}

int thread_count() {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator entry("/proc/self/task", error), end; !error && entry != end;
       entry.increment(error))
    ++count;
  return count;
}

// Runs `body` on a thread of its own in a fresh network and mount namespace
// whose /etc/resolv.conf names one name server, on 127.0.0.1 there, that
// takes every query and never answers, with the longest wait the system
// resolver allows (30 s); the reason it could not be made otherwise. Threads
// that `body` starts share the namespaces. Once `body` is over the server
// refuses every query, waiting ones first, until the threads `body` left
// behind have ended: the next tests start as this one did.
std::string in_silent_name_server_namespace(const fs::path& folder,
                                            const std::function<void()>& body) {
  const fs::path resolv_conf = folder / "resolv.conf";
  testing::write_file(resolv_conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  std::string reason;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      reason = "cannot make a network and mount namespace: " + last_os_error_text();
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      reason = "cannot put a resolv.conf of its own in the namespace: " + last_os_error_text();
      return;
    }
    UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (!control.valid() || ::ioctl(control.get(), SIOCSIFFLAGS, &loopback) != 0) {
      reason = "cannot bring the namespace's loopback up: " + last_os_error_text();
      return;
    }
    // Bound and never read: queries are queued and nothing comes back.
    UniqueFd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!server.valid() ||
        ::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      reason = "cannot start the silent name server: " + last_os_error_text();
      return;
    }
    const int before = thread_count();
    body();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (thread_count() > before && std::chrono::steady_clock::now() < deadline) {
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      pollfd readable{server.get(), POLLIN, 0};
      if (::poll(&readable, 1, 50) != 1) continue;
      const ssize_t size = ::recvfrom(server.get(), query, sizeof query, 0,
                                      reinterpret_cast<sockaddr*>(&from), &from_length);
      if (size < 12) continue;
      // The query comes back as a response refusing it.
      query[2] |= 0x80;
      query[3] = static_cast<unsigned char>((query[3] & 0xF0) | 5);
      (void)::sendto(server.get(), query, static_cast<std::size_t>(size), 0,
                     reinterpret_cast<sockaddr*>(&from), from_length);
    }
    EXPECT_LE(thread_count(), before) << "name look-ups outlived a refusing name server";
  });
  thread.join();
  return reason;
}

// The system resolver waits for a name server that never answers, in a
// thread of libcurl's that a transfer taken off before the answer waits for.
// Neither a raised flag nor the connection set-up time may wait for it: not
// for the channel's own name, nor for a proxy's named in the environment; and
// the look-ups left behind by a run of cancelled requests stay few.
TEST_F(HttpsClientTest, NoWaitOutlastsTheSetUpTimeOrAFlagWhileANameServerIsSilent) {
  const std::string url = "https://channel.tessaryn.test:8443/manifest";
  const std::string reason = in_silent_name_server_namespace(machine_.root(), [&] {
    using Clock = std::chrono::steady_clock;
    {
      SCOPED_TRACE("the connection set-up time");
      auto https = client({.connect_timeout = 1s});
      const auto start = Clock::now();
      auto response = https->get(url, not_cancelled_);
      ASSERT_LT(Clock::now() - start, 4s);
      ASSERT_FALSE(response.has_value());
      EXPECT_FALSE(response.error().cancelled);
      EXPECT_TRUE(response.error().text.starts_with("HTTPS request failed: "))
          << response.error().text;
    }
    const int before = thread_count();
    int most = before;
    const struct {
      const char* name;
      const char* proxy;
    } cases[] = {{"the channel's name", nullptr},
                 {"a proxy's name", "http://proxy.tessaryn.test:3128"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      testing::ScopedVariable via("HTTPS_PROXY", c.proxy);
      for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        auto https = client();
        std::atomic<bool> cancelled{false};
        const auto start = Clock::now();
        std::jthread raise([&] {
          std::this_thread::sleep_for(200ms);
          cancelled = true;
        });
        auto response = https->get(url, cancelled);
        ASSERT_LT(Clock::now() - start, 3s) << "the request outlasted its raised flag";
        ASSERT_FALSE(response.has_value());
        EXPECT_TRUE(response.error().cancelled) << response.error().text;
        raise.join();
        most = std::max(most, thread_count());
      }
    }
    EXPECT_LE(most, before + 12) << "threads left behind by cancelled look-ups";
  });
  if (!reason.empty()) GTEST_SKIP() << reason;
}

// The bound on the look-ups left behind holds for the process, not per
// client: eight clients cancelled together leave at most four, each a
// resolver thread and the thread that closes its transfer.
TEST_F(HttpsClientTest, ClientsCancelledTogetherLeaveAtMostFourLookUps) {
  const std::string url = "https://channel.tessaryn.test:8443/manifest";
  const std::string reason = in_silent_name_server_namespace(machine_.root(), [&] {
    const int before = thread_count();
    std::atomic<bool> cancelled{false};
    {
      std::vector<std::jthread> requests;
      for (int i = 0; i < 8; ++i)
        requests.emplace_back([&] {
          auto response = client()->get(url, cancelled);
          EXPECT_FALSE(response.has_value());
        });
      std::this_thread::sleep_for(300ms);
      cancelled = true;
    }
    EXPECT_LE(thread_count(), before + 2 * 4) << "threads left behind by cancelled look-ups";
  });
  if (!reason.empty()) GTEST_SKIP() << reason;
}

TEST_F(HttpsClientTest, TheProxyComesFromTheEnvironment) {
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  const fs::path dir = machine_.root();
  const std::uint16_t port = testing::free_port();
  testing::write_file(dir / "tinyproxy.conf",
                           "Port " + std::to_string(port) +
                               "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\n"
                               "LogFile \"" + (dir / "tinyproxy.log").string() +
                               "\"\nUser root\nGroup root\n");
  testing::ChildProcess proxy;
  ASSERT_TRUE(proxy.start({"/usr/bin/tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
                          dir / "proxy.out", dir / "proxy.err"));
  ASSERT_TRUE(testing::wait_until([&] { return testing::port_accepts(port); }, 5000ms));

  testing::ScopedVariable via("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  auto https = client();
  auto response = https->get(peer_->url("/bytes/5000"), not_cancelled_);
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(read_body(**response, not_cancelled_)->bytes.size(), 5000u);
  proxy.stop();
  const std::string log = testing::read_file(dir / "tinyproxy.log");
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(peer_->port())), std::string::npos) << log;
}

}  // namespace
}  // namespace tessaryn::platform
