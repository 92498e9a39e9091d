// tessaryn-caskline-client end to end: a real OpenSSH sshd on loopback, the
// client in direct and HTTP CONNECT (tinyproxy) mode, curl as SOCKS client.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "socks_flow.h"
#include "sshd_peer.h"
#include "tessaryn_paths.h"
#include "test_files.h"

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kClient = TESSARYN_BINARY_DIR "/src/bin/tessaryn-caskline-client";

int run(const std::string& command) { return run_shell(command); }

// Gives a test its own folder, sshd and web server; the tests then put tinyproxy, stunnel or
// websockify between the client and sshd as they need. A page request runs from curl to the
// client's SOCKS listener, through the SSH session, and from sshd to the web server.
class CasklineTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = SshdPeer::unavailable()) GTEST_SKIP() << *reason;
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "/usr/bin/curl is not installed";
    char pattern[] = "/tmp/caskline-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(sshd_.prepare(dir_));
    http_port_ = free_port();
    ASSERT_TRUE(sshd_.start()) << sshd_.errors();
    ssh_port_ = sshd_.port();
    start_http_server();
  }

  void TearDown() override {
    // The client goes before the peers it talks to, and the folder goes last because the processes
    // keep their logs and configurations in it.
    client_.stop();
    tls_.stop();
    ws_.stop();
    proxy_.stop();
    http_.stop();
    sshd_.stop();
    // dir_ is still empty when SetUp skipped before making the folder. Setting the variable to any
    // value keeps the logs for a look after a failure.
    if (!dir_.empty() && !std::getenv("CASKLINE_KEEP_TEST_DIR")) fs::remove_all(dir_);
  }

  void start_http_server() {
    fs::create_directories(dir_ / "www");
    write_file(dir_ / "www" / "index.html", "a local page\n");
    // The exec replaces the shell with python, so stopping http_ ends the server itself and not
    // just a shell around it.
    ASSERT_TRUE(http_.start({"/bin/sh", "-c",
                             "cd " + (dir_ / "www").string() +
                                 " && exec python3 -m http.server --bind 127.0.0.1 " +
                                 std::to_string(http_port_)},
                            dir_ / "http.out", dir_ / "http.err"));
    ASSERT_TRUE(wait_until([&] { return port_accepts(http_port_); }, 30000ms));
  }

  // Port 0 leaves the choice to the system, so start_client has to learn the port from the ready
  // line. The user name and password are the ones the tests hand to curl.
  std::string config(const std::string& transport) const {
    return sshd_.helper_config(
        transport, R"({"listen_host":"127.0.0.1","listen_port":0,"username":"user","password":"pass"})");
  }
  std::string direct_transport() const { return sshd_.direct_transport(); }

  fs::path store() const { return dir_ / "trust" / "caskline-tofu-v1.json"; }

  // Starts the client; returns the SOCKS port of its ready line, or 0.
  std::uint16_t start_client(const std::string& text) {
    // A refused start is an expected result in several tests: they check for 0 here and then read
    // the exit status and the error text.
    write_file(dir_ / "helper.json", text);
    client_.start({kClient, "--config", (dir_ / "helper.json").string()}, dir_ / "client.out",
                  dir_ / "client.err", client_env());
    auto ready_port = [&] { return caskline_ready_port(client_.out()); };
    // The wait also ends when the client exits, so a refused start returns 0 at once instead of
    // after 15 seconds. wait_exit with 0ms only asks and does not block.
    wait_until([&] { return ready_port() != 0 || client_.wait_exit(0ms).has_value(); }, 15000ms);
    return ready_port();
  }

  // Returns what curl printed, followed by its exit code on a line of its own: "a local page\n0\n"
  // for a fetched page, "97\n" when the SOCKS proxy refused. The first redirection truncates the
  // file, so nothing of an earlier call remains.
  std::string curl(std::uint16_t socks_port, const std::string& credentials, std::uint16_t port) {
    const std::string command = "curl -s -m 10 -x socks5h://" + credentials + "@127.0.0.1:" +
                                std::to_string(socks_port) + " http://127.0.0.1:" +
                                std::to_string(port) + "/ > " + (dir_ / "curl.out").string() +
                                " 2>&1; echo $? >> " + (dir_ / "curl.out").string();
    run(command);
    return read_file(dir_ / "curl.out");
  }

  std::string host_fingerprint() {
    // ssh-keygen prints the key size, the fingerprint, the comment and the type, so the second
    // field is the "SHA256:..." text. Its line end is stripped because the tests compare it inside
    // the store's JSON.
    run("ssh-keygen -lf " + sshd_.host_public_key().string() + " | cut -d' ' -f2 > " +
        (dir_ / "fp").string());
    std::string fp = read_file(dir_ / "fp");
    while (!fp.empty() && fp.back() == '\n') fp.pop_back();
    return fp;
  }

  // A certificate for tunnel.test, signed by a test CA (`ca`) or by itself.
  void make_certificate(const std::string& name, bool by_ca) {
    const std::string d = dir_.string() + "/";
    // -nodes leaves the key unencrypted, so the servers can load it without asking for a
    // passphrase.
    const std::string key_args = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 ";
    // The CA is made once per test folder, on the first signed certificate. Tests with self-signed
    // certificates never create ca.pem.
    if (by_ca && !fs::exists(dir_ / "ca.pem")) {
      ASSERT_EQ(run("openssl req -x509 " + key_args + "-keyout " + d + "ca.key -out " + d +
                    "ca.pem -subj /CN=Test-CA 2>/dev/null"), 0);
    }
    if (by_ca) {
      // openssl x509 does not take extensions over from the request by itself, so the
      // subjectAltName comes from an extension file.
      ASSERT_EQ(run("openssl req " + key_args + "-keyout " + d + name + ".key -out " + d + name +
                    ".csr -subj /CN=tunnel.test 2>/dev/null && printf 'subjectAltName=DNS:tunnel.test' > " +
                    d + "san.ext && openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " +
                    d + "ca.key -CAcreateserial -days 2 -extfile " + d + "san.ext -out " + d + name +
                    ".pem 2>/dev/null"), 0);
    } else {
      ASSERT_EQ(run("openssl req -x509 " + key_args + "-keyout " + d + name + ".key -out " + d + name +
                    ".pem -subj /CN=tunnel.test -addext subjectAltName=DNS:tunnel.test 2>/dev/null"), 0);
    }
  }

  // "SHA256:" and the unpadded base64url of the certificate's DER digest.
  std::string certificate_pin(const std::string& name) {
    // The two tr calls turn standard base64 into its URL form and drop the padding and the line
    // end, so the file can be appended as it is.
    run("openssl x509 -in " + (dir_ / (name + ".pem")).string() +
        " -outform DER | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=\n' > " +
        (dir_ / "pin").string());
    return "SHA256:" + read_file(dir_ / "pin");
  }

  // tinyproxy on loopback; returns its port, or 0 when it did not come up.
  std::uint16_t start_tinyproxy() {
    const std::uint16_t port = free_port();
    write_file(dir_ / "tinyproxy.conf", "Port " + std::to_string(port) +
                                                 "\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\n"
                                                 "LogLevel Error\nUser root\nGroup root\n");
    // -d keeps tinyproxy in the foreground, so proxy_ holds the real process and can stop it.
    if (!proxy_.start({"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()},
                      dir_ / "proxy.out", dir_ / "proxy.err") ||
        !wait_until([&] { return port_accepts(port); }, 30000ms))
      return 0;
    return port;
  }

  // stunnel in front of sshd with the named certificate; returns its port.
  std::uint16_t start_stunnel(const std::string& name) {
    tls_.stop();
    // A second call in the same test keeps the port. The client stores a TLS pin under address,
    // port and server name, so a new certificate counts as changed only when it is served at the
    // same port.
    const std::uint16_t port = tls_port_ ? tls_port_ : free_port();
    tls_port_ = port;
    // Running in the foreground keeps stunnel under tls_'s control. Debug level 5 (notice)
    // includes the "accepted connection" lines that accepted_by_stunnel counts.
    write_file(dir_ / "stunnel.conf",
                    "foreground = yes\npid =\ndebug = 5\noutput = " + (dir_ / "stunnel.log").string() +
                        "\n[ssh]\naccept = 127.0.0.1:" + std::to_string(port) +
                        "\nconnect = 127.0.0.1:" + std::to_string(ssh_port_) + "\ncert = " +
                        (dir_ / (name + ".pem")).string() + "\nkey = " + (dir_ / (name + ".key")).string() + "\n");
    // The count covers the whole log, so lines from an earlier stunnel must be gone before the new
    // one starts.
    fs::remove(dir_ / "stunnel.log");
    tls_.start({"/usr/bin/stunnel4", (dir_ / "stunnel.conf").string()}, dir_ / "stunnel.out",
               dir_ / "stunnel.err");
    wait_until([&] { return port_accepts(port); }, 30000ms);
    // The readiness probe above is one accepted connection of its own.
    wait_until([&] { return accepted_by_stunnel() >= 1; }, 2000ms);
    // The baseline for client_connections: with the probe logged as 1 and two connections by the
    // client, the log holds 3 and the difference is 2.
    accepted_before_ = accepted_by_stunnel();
    return port;
  }
  // Counts matches in the log text. A log that does not exist yet reads as empty and counts 0, so
  // this can be polled while stunnel starts.
  int accepted_by_stunnel() {
    const std::string log = read_file(dir_ / "stunnel.log");
    int count = 0;
    for (std::size_t at = 0; (at = log.find("accepted connection", at)) != std::string::npos; ++at) ++count;
    return count;
  }
  int client_connections() { return accepted_by_stunnel() - accepted_before_; }

  // The client connects to the loopback address but expects a certificate for tunnel.test, the
  // name make_certificate puts in.
  std::string direct_tls_transport(std::uint16_t port) const {
    return R"({"mode":"direct","direct":{"host":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"use_tls":true,"tls_server_name":"tunnel.test","tls_verification":"system_or_tofu"}})";
  }
  // SSL_CERT_FILE puts the test CA in the place of the system's trusted roots. In tests without a
  // signed certificate the file does not exist, so the system check has no root to accept the
  // server by.
  std::vector<std::string> client_env() const {
    return {"TESSARYN_CASKLINE_TRUST_STORE=" + store().string(),
            "SSL_CERT_FILE=" + (dir_ / "ca.pem").string()};
  }

  fs::path dir_;
  // tls_port_ stays 0 until the first start_stunnel, which then keeps its port for the rest of the
  // test.
  std::uint16_t ssh_port_ = 0, http_port_ = 0, tls_port_ = 0;
  int accepted_before_ = 0;
  SshdPeer sshd_;
  ChildProcess http_, proxy_, client_, tls_, ws_;
};

TEST_F(CasklineTunnelTest, DirectModeServesSocksPinsTheHostKeyAndEndsWithTheSession) {
  const std::uint16_t socks = start_client(config(direct_transport()));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
  EXPECT_EQ(curl(socks, "user:wrong", http_port_), "97\n");  // SOCKS authentication refused

  const std::string fingerprint = host_fingerprint();
  ASSERT_TRUE(fingerprint.starts_with("SHA256:"));
  // The whole store is compared, layout included: one host key under sshd's address and port, and
  // no TLS entry, as this connection uses no TLS.
  EXPECT_EQ(read_file(store()),
            "{\n  \"schema_version\": 1,\n  \"ssh_host_keys\": {\n    \"127.0.0.1:" +
                std::to_string(ssh_port_) + "\": \"" + fingerprint +
                "\"\n  },\n  \"tls_certificates\": {}\n}");

  // Taken before the stop, so the 3 second limit covers the stop of sshd as well as the client's
  // reaction. The wait below allows 4 seconds, which lets a slightly late exit fail on the time
  // check with its status still known.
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

TEST_F(CasklineTunnelTest, ListenerBindFailureAfterLoginSendsTheDisconnectMessage) {
  // sshd is restarted with a more talkative log level, because the test looks for the client's
  // disconnect message in sshd's log.
  sshd_.stop();
  ASSERT_TRUE(sshd_.start("", "VERBOSE"));
  // Bound to port 0 and listening, this socket holds a port of the system's choice. It stays open
  // until the client has exited, so the client's own bind to that port must fail.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string socks = R"({"listen_host":"127.0.0.1","listen_port":)" +
                            std::to_string(ntohs(address.sin_port)) + "}";
  EXPECT_EQ(start_client(sshd_.helper_config(direct_transport(), socks)), 0);
  const auto status = client_.wait_exit(30000ms);
  ::close(taken);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(client_.err().starts_with("tessaryn-caskline-client: failed to bind SOCKS listener: "))
      << client_.err();
  // Reason 11 (disconnected by application) and the client's own text.
  EXPECT_TRUE(wait_until([&] { return sshd_.errors().find(":11: Tessaryn disconnect") != std::string::npos; },
                         3000ms))
      << sshd_.errors();
}

TEST_F(CasklineTunnelTest, HttpConnectModeThroughTinyproxy) {
  if (!fs::exists("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  const std::uint16_t proxy_port = start_tinyproxy();
  ASSERT_NE(proxy_port, 0);

  // The proxy is asked to connect to sshd directly. The server name is empty because no TLS
  // follows the CONNECT.
  const std::uint16_t socks = start_client(
      config(R"({"mode":"http_connect","http_connect":{"proxy_host":"127.0.0.1","proxy_port":)" +
             std::to_string(proxy_port) + R"(,"target_host":"127.0.0.1","target_port":)" +
             std::to_string(ssh_port_) +
             R"(,"tls_after_connect":false,"tls_server_name":"","tls_verification":"system_or_tofu"}})"));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
}

TEST_F(CasklineTunnelTest, ChangedHostKeyIsRefusedAndTheStoreKept) {
  // The pin has to be in place before the client's first start: with an empty store the client
  // would pin the real key, as the direct mode test shows, instead of refusing it.
  fs::create_directories(store().parent_path());
  const std::string pinned = "{\n  \"schema_version\": 1,\n  \"ssh_host_keys\": {\n    \"127.0.0.1:" +
                             std::to_string(ssh_port_) +
                             "\": \"SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"\n  },\n"
                             "  \"tls_certificates\": {}\n}";
  write_file(store(), pinned);
  ::chmod(store().c_str(), 0600);
  EXPECT_EQ(start_client(config(direct_transport())), 0);
  const auto status = client_.wait_exit(30000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(client_.err(), "tessaryn-caskline-client: SSH handshake failed: Unknown server key\n");
  // The refusal must not replace the old pin; otherwise the next start would accept the changed
  // key.
  EXPECT_EQ(read_file(store()), pinned);
}

TEST_F(CasklineTunnelTest, RefusedChannelsAnswerCodeFiveAndAreReported) {
  sshd_.stop();
  // PermitOpen lets sshd forward to the web server's port alone, so the same session can show one
  // allowed and one refused channel.
  ASSERT_TRUE(sshd_.start("PermitOpen 127.0.0.1:" + std::to_string(http_port_) + "\n"));
  const std::uint16_t socks = start_client(config(direct_transport()));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
  // The next port up is outside the permitted one, so the outcome does not depend on whether
  // something listens there. curl reports the failed SOCKS reply as 97.
  EXPECT_EQ(curl(socks, "user:pass", static_cast<std::uint16_t>(http_port_ + 1)), "97\n");
  // The line is polled for, as curl may have its answer before the client's log shows the failure.
  EXPECT_TRUE(wait_until([&] { return client_.err().find("Caskline flow failed code=SSH_CHANNEL_OPEN_FAILED\n") != std::string::npos; }, 2000ms))
      << client_.err();
}

// A client that half-closes after its request: the server sees the end of
// the stream through the SSH channel, its answer still comes back, and the
// flow ends without a failure line.
TEST_F(CasklineTunnelTest, HalfCloseCarriesTheAnswerBack) {
  const std::uint16_t echo_port = free_port();
  ChildProcess echo;
  // The server answers only after it has read to the end of the stream, so an answer proves that
  // the half-close travelled through the tunnel. The byte count in it proves that the data before
  // it arrived whole.
  ASSERT_TRUE(echo.start(
      {"/usr/bin/env", "python3", "-c",
       "import socket\n"
       "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
       "s.bind(('127.0.0.1'," + std::to_string(echo_port) + ")); s.listen(4)\n"
       "while True:\n"
       "  c,_=s.accept(); data=b''\n"
       "  while True:\n"
       "    d=c.recv(65536)\n"
       "    if not d: break\n"
       "    data+=d\n"
       "  c.sendall(b'got %d bytes' % len(data)); c.close()\n"},
      dir_ / "echo.out", dir_ / "echo.err"));
  ASSERT_TRUE(wait_until([&] { return port_accepts(echo_port); }, 30000ms));
  const std::uint16_t socks = start_client(config(direct_transport()));
  ASSERT_NE(socks, 0) << client_.err();
  // Kept for the check at the end, as the client may already have written lines while it started.
  const std::string lines_before = client_.err();

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(socks);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The whole SOCKS5 dialogue is sent at once, without waiting for replies: a greeting offering
  // method 2 (user name and password), the login, and a CONNECT to 127.0.0.1. The port follows
  // high byte first, so 40000 becomes 9C 40, and the payload comes right behind it. Explicit
  // lengths are needed because the CONNECT part contains NUL bytes.
  std::string request = std::string("\x05\x01\x02", 3) + std::string("\x01\x04user\x04pass", 11) +
                        std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) +
                        static_cast<char>(echo_port >> 8) + static_cast<char>(echo_port & 0xFF) +
                        std::string(100000, 'x');
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char chunk[4096];
  // Reads until the other side closes, so a flow that never ends would hang here and not pass.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  // The 14 bytes are the three replies: 05 02 chooses the method, 01 00 accepts the login, and ten
  // bytes report success with address and port zero.
  EXPECT_EQ(answer, std::string("\x05\x02\x01\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 14) +
                        "got 100000 bytes");
  // Leaves a late failure line time to appear; without the pause the comparison could pass too
  // early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client_.err(), lines_before);  // success writes no line
}

bool have(const char* tool) { return fs::exists(tool); }

TEST_F(CasklineTunnelTest, TlsTheSystemAcceptsNeedsOneConnectionAndNoPin) {
  if (!have("/usr/bin/stunnel4")) GTEST_SKIP() << "stunnel4 is not installed";
  make_certificate("signed", true);
  const std::uint16_t port = start_stunnel("signed");
  const std::uint16_t socks = start_client(config(direct_tls_transport(port)));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
  // The probe by start_stunnel is already subtracted, so this is the client's own connection. A
  // self-signed server takes two, as the next test expects.
  EXPECT_EQ(client_connections(), 1);
  EXPECT_EQ(read_file(store()).find("tunnel.test"), std::string::npos);  // no TLS pin
}

TEST_F(CasklineTunnelTest, SelfSignedServerIsPinnedThenAChangedCertificateRefused) {
  if (!have("/usr/bin/stunnel4")) GTEST_SKIP() << "stunnel4 is not installed";
  make_certificate("first", false);
  make_certificate("second", false);
  std::uint16_t port = start_stunnel("first");
  std::uint16_t socks = start_client(config(direct_tls_transport(port)));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
  EXPECT_EQ(client_connections(), 2);
  const std::string pin = certificate_pin("first");
  // A SHA-256 digest has 32 bytes, which is 44 base64 characters with one padding sign; 43 remain
  // without it, and "SHA256:" adds 7, which makes 50. Another length means the shell pipeline
  // failed.
  ASSERT_EQ(pin.size(), 50u);
  const std::string stored = read_file(store());
  // The key joins the address connected to and the TLS server name with a bar, so the same server
  // under another name would be another entry.
  EXPECT_NE(stored.find("\"tls_certificates\": {\n    \"127.0.0.1:" + std::to_string(port) +
                        "|tunnel.test\": \"" + pin + "\"\n  }"),
            std::string::npos)
      << stored;
  // The first client must be gone before its stunnel is replaced, since client_ is used again for
  // the second start.
  client_.stop();

  // The same port again, so the client finds the pin of the first certificate and meets the second
  // one.
  port = start_stunnel("second");
  EXPECT_EQ(start_client(config(direct_tls_transport(port))), 0);
  const auto status = client_.wait_exit(10000ms);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(client_.err(), "tessaryn-caskline-client: TLS certificate pin mismatch\n");
  EXPECT_EQ(read_file(store()), stored);
}

TEST_F(CasklineTunnelTest, TlsAfterConnectPinsTheTargetAndConnectsTwice) {
  if (!have("/usr/bin/stunnel4") || !have("/usr/bin/tinyproxy")) GTEST_SKIP() << "stunnel4 or tinyproxy missing";
  make_certificate("self", false);
  const std::uint16_t port = start_stunnel("self");
  const std::uint16_t proxy_port = start_tinyproxy();
  ASSERT_NE(proxy_port, 0);
  const std::uint16_t socks = start_client(
      config(R"({"mode":"http_connect","http_connect":{"proxy_host":"127.0.0.1","proxy_port":)" +
             std::to_string(proxy_port) + R"(,"target_host":"127.0.0.1","target_port":)" +
             std::to_string(port) +
             R"(,"tls_after_connect":true,"tls_server_name":"tunnel.test","tls_verification":"system_or_tofu"}})"));
  ASSERT_NE(socks, 0) << client_.err();
  EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
  EXPECT_EQ(client_connections(), 2);  // two CONNECT exchanges reached the TLS server
  // The pin is filed under the target behind the proxy, not under the proxy's own port.
  EXPECT_NE(read_file(store()).find("\"127.0.0.1:" + std::to_string(port) + "|tunnel.test\": \"SHA256:"),
            std::string::npos);
}

TEST_F(CasklineTunnelTest, WebSocketThroughWebsockifyPlainAndSecure) {
  if (!have("/usr/bin/websockify")) GTEST_SKIP() << "websockify is not installed";
  // Made once before the loop; only the secure round hands it to websockify.
  make_certificate("ws", false);
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    const std::uint16_t port = free_port();
    std::vector<std::string> args = {"/usr/bin/websockify"};
    if (secure) {
      // --ssl-only makes websockify refuse plain connections, so the secure round cannot succeed
      // without TLS.
      args.insert(args.end(), {"--cert", (dir_ / "ws.pem").string(), "--key", (dir_ / "ws.key").string(), "--ssl-only"});
    }
    args.insert(args.end(), {"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(ssh_port_)});
    ASSERT_TRUE(ws_.start(args, dir_ / "ws.out", dir_ / "ws.err"));
    ASSERT_TRUE(wait_until([&] { return port_accepts(port); }, 30000ms)) << ws_.err();
    const std::uint16_t socks = start_client(config(
        R"({"mode":"websocket","websocket":{"host":"127.0.0.1","port":)" + std::to_string(port) +
        R"(,"path":"/tunnel","use_tls":)" + (secure ? "true" : "false") +
        R"(,"tls_server_name":"tunnel.test","tls_verification":"system_or_tofu"}})"));
    ASSERT_NE(socks, 0) << client_.err() << ws_.err();
    EXPECT_EQ(curl(socks, "user:pass", http_port_), "a local page\n0\n");
    // Both are stopped before the next round, which starts them again through the same members and
    // log files.
    client_.stop();
    ws_.stop();
  }
}

}  // namespace
}  // namespace tessaryn::testing
