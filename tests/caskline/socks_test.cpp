/*
 * Runs the SOCKS5 listener against real loopback connections, with a fake tunnel session behind
 * it, and checks the bytes a client gets back, the failure lines written and the text the listener
 * ends with. The fixture serves the listener from three threads while the test body runs on its
 * own, so results cross over through mutexes, atomics and a future. A socket test normally calls
 * start() first, which returns once the ready line has given the port. Table cases then send a
 * whole client conversation at once, half-close, and compare everything received. The last two
 * tests call the supervision and credential functions directly, with made-up times instead of
 * waiting.
 */
#include "caskline/socks_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace tessaryn::caskline {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A tunnel whose channels are local echoes: what the client sends comes
// back once it half-closes, which shows both directions and their ends.
class FakeSession final : public TunnelSession {
 public:
  // Selects the outcome of open_channel. The tests change it only while no flow is running,
  // because behaviour_ is read without a lock.
  enum class Behaviour { kEcho, kRefuse, kNeverAnswer };

  bool alive() const override { return alive_.load(); }
  void stop_flows() override { stopped_ = true; }

  // Records the request before choosing an outcome, so refused and unanswered opens are listed
  // too. A request the listener rejects during negotiation never gets here, which is what lets a
  // test count the destinations.
  Awaitable<ChannelOpenResult> open_channel(SocksDestination destination, tcp::endpoint origin,
                                            Clock::time_point deadline) override {
    {
      // The inner scope releases the lock before the co_await below. The coroutine may resume on
      // another of the context's threads, and a std::mutex must be unlocked by the thread that
      // locked it.
      std::lock_guard lock(mutex_);
      destinations_.push_back(destination);
      origins_.push_back(origin);
    }
    ChannelOpenResult result;
    switch (behaviour_) {
      case Behaviour::kRefuse: result.status = ChannelOpenStatus::kFailed; break;
      case Behaviour::kNeverAnswer: {
        // Waits out the caller's own deadline and then reports the timeout itself. The timer's
        // error code is not looked at: expiry and cancellation both end as kTimedOut.
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        error_code ec;
        co_await timer.async_wait(CASKLINE_AWAIT_EC(ec));
        result.status = ChannelOpenStatus::kTimedOut;
        break;
      }
      case Behaviour::kEcho:
        result.status = ChannelOpenStatus::kOpened;
        result.channel = std::make_unique<EchoChannel>();
        break;
    }
    co_return result;
  }

  std::vector<SocksDestination> destinations() {
    std::lock_guard lock(mutex_);
    return destinations_;
  }
  std::vector<tcp::endpoint> origins() {
    std::lock_guard lock(mutex_);
    return origins_;
  }

  Behaviour behaviour_ = Behaviour::kEcho;
  // Atomic because the test thread sets or reads these two flags while the listener's threads use
  // them.
  std::atomic<bool> alive_{true};
  std::atomic<bool> stopped_{false};

 private:
  struct EchoChannel final : TunnelChannel {
    // Collects everything up to the client's half-close and only then writes it back. The channel
    // is handed nothing but the socket, so payload sent together with the request, such as "ping",
    // comes back only if the listener left it unread there.
    Awaitable<FlowErrorCode> relay(tcp::socket client) override {
      std::string data;
      std::array<char, 8192> buffer{};
      for (;;) {
        error_code ec;
        const std::size_t n =
            co_await client.async_read_some(asio::buffer(buffer), CASKLINE_AWAIT_EC(ec));
        // End of stream is the expected way out of the loop; any other error means the client's
        // side broke. With no payload, data stays empty and the write below completes at once.
        if (ec == asio::error::eof) break;
        if (ec) co_return FlowErrorCode::kSshRelayFailed;
        data.append(buffer.data(), n);
      }
      error_code ec;
      co_await asio::async_write(client, asio::buffer(data), CASKLINE_AWAIT_EC(ec));
      if (ec) co_return FlowErrorCode::kSshRelayFailed;
      client.shutdown(tcp::socket::shutdown_send, ec);
      co_return FlowErrorCode::kSuccess;
    }
  };

  std::mutex mutex_;
  std::vector<SocksDestination> destinations_;
  std::vector<tcp::endpoint> origins_;
};

// Owns the context, its threads and the fake session for one test. TearDown joins the threads
// before any member is destroyed; destroying a std::thread that is still joinable would end the
// process.
class SocksListenerTest : public ::testing::Test {
 public:
  void TearDown() override { stop(); }

  // Can be called only once per test, since a promise gives out its future a single time. It
  // returns when the listener is ready, or records a fatal failure after 10 s.
  void start(SocksConfig socks, SupervisionLimits limits = fast_limits()) {
    SupervisionOutput output;
    output.ready = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      ready_ = line;
      const auto colon = line.rfind(':');
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    };
    output.failure_line = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    end_ = end_promise_.get_future();
    // The strand keeps the listener coroutine's own steps from overlapping although three threads
    // run the context. Its return value becomes the text that end_ delivers.
    asio::co_spawn(
        asio::make_strand(context_), serve_socks_listener(session_, make_socks_listener_settings(socks), limits, output),
        [this](std::exception_ptr, std::string text) { end_promise_.set_value(std::move(text)); });
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { context_.run(); });
    ASSERT_TRUE(wait_for([&] { return port() != 0; }));
  }

  // Shortens the two waits the tests sit through: a stalled flow fails after 1 s and a dead
  // session is noticed within about 50 ms. The other limits keep their defaults, and some tests
  // depend on those, such as the 16 failure lines per window.
  static SupervisionLimits fast_limits() {
    SupervisionLimits limits;
    limits.flow_setup = 1s;
    limits.session_check = 50ms;
    return limits;
  }
  static SocksConfig socks_config(std::string_view user = "", std::string_view password = "") {
    SocksConfig socks;
    socks.listen_host = SecretString("127.0.0.1");
    // Port 0 lets the kernel pick a free port, so tests running side by side do not collide.
    socks.listen_port = 0;
    socks.username = SecretString(user);
    socks.password = SecretString(password);
    return socks;
  }

  // Stopping the context makes run() return even with connections and timers pending; dropping the
  // work guard alone would wait for them. Clearing the list makes a second call harmless.
  void stop() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::uint16_t port() {
    std::lock_guard lock(mutex_);
    return port_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Polls because the results arrive on other threads. The check after the loop catches a
  // condition that came true during the last sleep.
  static bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  // The caller closes the descriptor. connect succeeds once the kernel has queued the connection,
  // so success does not mean that the listener has accepted it yet.
  int connect_client() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  // Everything the flow sends until it closes the connection (or 10 s pass).
  static Bytes read_to_end(int fd, std::chrono::milliseconds limit = 10s) {
    Bytes received;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The remaining time is worked out afresh for each read, so the limit covers the whole
      // exchange and not each chunk. Reaching the limit returns what came so far, just as a close
      // or a reset does; the caller cannot tell them apart from the result.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::uint8_t chunk[512];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      received.insert(received.end(), chunk, chunk + n);
    }
    return received;
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::vector<std::thread> threads_;
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  std::promise<std::string> end_promise_;
  std::future<std::string> end_;
  // Guards the three fields below, which the output callbacks write on the context's threads.
  std::mutex mutex_;
  std::string ready_;
  std::uint16_t port_ = 0;
  std::vector<std::string> lines_;
};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A greeting: version 5, one method offered, method 0 (no authentication). kSelectNone is the
// answer choosing it.
const Bytes kNoAuth = {5, 1, 0};
const Bytes kSelectNone = {5, 0};
const Bytes kConnectV4 = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
const Bytes kOk = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kGeneralFailure = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
const Bytes kRefused = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};

// One client conversation. expect is the whole stream up to the close, so surplus bytes fail the
// case as well as missing ones; line is only the code at the end of the failure line.
struct FlowCase {
  const char* name;
  Bytes send;
  Bytes expect;
  const char* line;  // nullptr: success
};

// Counts from the lines already written, so a test can call it several times on one listener. The
// listener writes at most 16 failure lines per window, so a test that runs more failing cases than
// that would wait for a line that never comes.
void run_cases(SocksListenerTest& test, const std::vector<FlowCase>& cases) {
  std::size_t expected_lines = test.lines().size();
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = test.connect_client();
    // Sends all stages at once without waiting for the replies between them, so the listener has
    // to find the message boundaries itself. The half-close that follows is what ends the
    // truncated cases and the echo.
    ASSERT_EQ(::send(fd, c.send.data(), c.send.size(), 0), static_cast<ssize_t>(c.send.size()));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(SocksListenerTest::read_to_end(fd), c.expect);
    ::close(fd);
    if (c.line != nullptr) {
      ++expected_lines;
      // The line may be written after the client has seen the close, hence the wait. A failed
      // ASSERT leaves only run_cases; the calling test goes on.
      ASSERT_TRUE(SocksListenerTest::wait_for([&] { return test.lines().size() == expected_lines; }));
      EXPECT_EQ(test.lines().back(), std::string("Caskline flow failed code=") + c.line);
    } else {
      // A success has no event to wait for, so a stray line gets 20 ms to show up.
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(test.lines().size(), expected_lines);
    }
  }
}

TEST_F(SocksListenerTest, WithoutCredentials) {
  start(socks_config());
  EXPECT_EQ(ready_, "Caskline SOCKS5 ready on 127.0.0.1:" + std::to_string(port()));
  std::string long_name(255, 'a');
  // Thirteen of these cases fail, which leaves room for three more before the limit of 16 lines
  // per window is reached.
  run_cases(*this, {
      {"connect ipv4 relays with half-close", concat({kNoAuth, kConnectV4, text("ping")}),
       concat({kSelectNone, kOk, text("ping")}), nullptr},
      {"several methods offered", concat({{5, 3, 9, 2, 0}, kConnectV4}), concat({kSelectNone, kOk}), nullptr},
      {"only method 2 offered", {5, 1, 2}, {5, 255}, "SOCKS_NEGOTIATION_FAILED"},
      {"version 4", {4, 1, 0}, {}, "SOCKS_NEGOTIATION_FAILED"},
      {"no methods", {5, 0}, {}, "SOCKS_NEGOTIATION_FAILED"},
      {"greeting cut short", {5, 2, 0}, {}, "SOCKS_NEGOTIATION_FAILED"},
      {"bind", concat({kNoAuth, {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}}), concat({kSelectNone, kGeneralFailure}),
       "SOCKS_NEGOTIATION_FAILED"},
      {"udp associate", concat({kNoAuth, {5, 3, 0, 1, 127, 0, 0, 1, 0, 80}}),
       concat({kSelectNone, kGeneralFailure}), "SOCKS_NEGOTIATION_FAILED"},
      {"reserved byte", concat({kNoAuth, {5, 1, 1, 1, 127, 0, 0, 1, 0, 80}}),
       concat({kSelectNone, kGeneralFailure}), "SOCKS_NEGOTIATION_FAILED"},
      {"address type 2", concat({kNoAuth, {5, 1, 0, 2, 127, 0, 0, 1, 0, 80}}),
       concat({kSelectNone, kGeneralFailure}), "SOCKS_NEGOTIATION_FAILED"},
      {"empty domain", concat({kNoAuth, {5, 1, 0, 3, 0, 0, 80}}), concat({kSelectNone, kGeneralFailure}),
       "SOCKS_NEGOTIATION_FAILED"},
      {"domain with LF", concat({kNoAuth, {5, 1, 0, 3, 3, 'a', '\n', 'b', 0, 80}}),
       concat({kSelectNone, kGeneralFailure}), "SOCKS_NEGOTIATION_FAILED"},
      {"domain not UTF-8", concat({kNoAuth, {5, 1, 0, 3, 2, 0xC3, 0x28, 0, 80}}),
       concat({kSelectNone, kGeneralFailure}), "SOCKS_NEGOTIATION_FAILED"},
      {"port 0", concat({kNoAuth, {5, 1, 0, 1, 127, 0, 0, 1, 0, 0}}), concat({kSelectNone, kGeneralFailure}),
       "SOCKS_NEGOTIATION_FAILED"},
      {"request cut short", concat({kNoAuth, {5, 1, 0, 1, 127}}), concat({kSelectNone, kGeneralFailure}),
       "SOCKS_NEGOTIATION_FAILED"},
      {"ipv6 ::1 port 443",
       concat({kNoAuth, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187}}),
       concat({kSelectNone, kOk}), nullptr},
      {"domain of 255 bytes", concat({kNoAuth, {5, 1, 0, 3, 255}, text(long_name), {0x1F, 0x90}}),
       concat({kSelectNone, kOk}), nullptr},
      {"ipv6 ::a:b, all hexadecimal",
       concat({kNoAuth, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xA, 0, 0xB, 0, 80}}),
       concat({kSelectNone, kOk}), nullptr},
      {"ipv4-mapped ipv6 keeps its dotted tail",
       concat({kNoAuth, {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4, 0, 80}}),
       concat({kSelectNone, kOk}), nullptr},
      {"ipv6 first of two equal zero runs shortened",
       concat({kNoAuth, {5, 1, 0, 4, 0x20, 1, 0xD, 0xB8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 80}}),
       concat({kSelectNone, kOk}), nullptr},
  });
  // Only the seven successful cases open a channel, and they are stored in table order. A new
  // successful case placed before the last one shifts the indexes used below.
  const auto destinations = session_->destinations();
  ASSERT_EQ(destinations.size(), 7u);
  // Destinations are RFC 5952 texts: hexadecimal words, dotted only for an
  // IPv4-mapped address.
  EXPECT_EQ(destinations[4].host, "::a:b");
  EXPECT_EQ(destinations[5].host, "::ffff:1.2.3.4");
  // The address is 2001:db8:0:0:1:0:0:1. Both zero runs are two words long, and the first is the
  // one shortened.
  EXPECT_EQ(destinations[6].host, "2001:db8::1:0:0:1");
  EXPECT_EQ(destinations[0].host, "127.0.0.1");
  EXPECT_EQ(destinations[0].port, 80);
  EXPECT_EQ(destinations[2].host, "::1");
  // The two port bytes are 1 and 187: 1 * 256 + 187 = 443. Likewise 0x1F, 0x90 gives 8080 for the
  // long domain.
  EXPECT_EQ(destinations[2].port, 443);
  EXPECT_EQ(destinations[3].host, long_name);
  EXPECT_EQ(destinations[3].port, 8080);
  EXPECT_EQ(session_->origins()[0].address().to_string(), "127.0.0.1");
  // The client's own port is picked by the kernel, so the test can only require that a real one
  // was passed on.
  EXPECT_NE(session_->origins()[0].port(), 0);
}

TEST_F(SocksListenerTest, WithCredentials) {
  start(socks_config("user", "pass"));
  // Version 1, then each text behind its length byte. A wrong or empty pair is answered with
  // status {1, 1}, whereas a malformed or truncated message gets no status at all: the client sees
  // just the method choice {5, 2}.
  const Bytes good_auth = concat({{1, 4}, text("user"), {4}, text("pass")});
  run_cases(*this, {
      {"right pair", concat({{5, 2, 0, 2}, good_auth, kConnectV4}), concat({{5, 2}, {1, 0}, kOk}), nullptr},
      {"wrong password", concat({{5, 1, 2}, {1, 4}, text("user"), {4}, text("pasz")}), {5, 2, 1, 1},
       "SOCKS_NEGOTIATION_FAILED"},
      {"empty pair", concat({{5, 1, 2}, {1, 0, 0}}), {5, 2, 1, 1}, "SOCKS_NEGOTIATION_FAILED"},
      {"only no-auth offered", {5, 1, 0}, {5, 255}, "SOCKS_NEGOTIATION_FAILED"},
      {"sub-negotiation version 5", concat({{5, 1, 2}, {5, 4}, text("user")}), {5, 2},
       "SOCKS_NEGOTIATION_FAILED"},
      {"password cut short", concat({{5, 1, 2}, {1, 4}, text("user"), {4}, text("pa")}), {5, 2},
       "SOCKS_NEGOTIATION_FAILED"},
  });
}

TEST_F(SocksListenerTest, ChannelRefusalAndDeadlines) {
  start(socks_config());
  session_->behaviour_ = FakeSession::Behaviour::kRefuse;
  run_cases(*this, {{"refused", concat({kNoAuth, kConnectV4}), concat({kSelectNone, kRefused}),
                     "SSH_CHANNEL_OPEN_FAILED"}});
  // No SOCKS reply follows a timed-out open: the client gets the method choice and then the close,
  // after the 1 s of flow_setup.
  session_->behaviour_ = FakeSession::Behaviour::kNeverAnswer;
  run_cases(*this, {{"never answered", concat({kNoAuth, kConnectV4}), kSelectNone,
                     "SSH_CHANNEL_OPEN_TIMEOUT"}});

  // A client that connects and sends nothing is closed unanswered at the deadline.
  const int silent = connect_client();
  // An empty result alone could also mean that the 10 s read limit passed; the SOCKS_SETUP_TIMEOUT
  // line checked next shows that the listener ended the flow.
  EXPECT_EQ(read_to_end(silent), Bytes{});
  ::close(silent);
  ASSERT_TRUE(wait_for([&] { return lines().size() == 3; }));
  EXPECT_EQ(lines().back(), "Caskline flow failed code=SOCKS_SETUP_TIMEOUT");
}

TEST_F(SocksListenerTest, FlowsBeyondTheLimitAreClosedUnanswered) {
  SupervisionLimits limits = fast_limits();
  limits.max_flows = 2;
  // Longer than in the other tests, so that the two silent clients still hold their places when
  // the third one connects.
  limits.flow_setup = 5s;
  start(socks_config(), limits);
  const int a = connect_client();
  const int b = connect_client();
  // Gives the listener time to accept a and b, since connect returns before that.
  std::this_thread::sleep_for(100ms);
  const int c = connect_client();
  // Closed at once, nothing written: end of stream, not silence.
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  std::uint8_t byte = 0;
  // Zero is an orderly close and -1 a reset; both count as closed, and only a received byte would
  // fail.
  EXPECT_LE(::recv(c, &byte, 1, 0), 0);
  ::close(c);
  // The held flows still work.
  const Bytes request = concat({kNoAuth, kConnectV4});
  ::send(a, request.data(), request.size(), 0);
  ::shutdown(a, SHUT_WR);
  EXPECT_EQ(read_to_end(a), concat({kSelectNone, kOk}));
  ::close(a);
  ::close(b);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(lines().size() <= 1u);  // b may end as a negotiation failure, c wrote nothing
}

TEST_F(SocksListenerTest, FailureLinesAreLimitedPerWindow) {
  start(socks_config());
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_client();
    // A single byte with the wrong version is enough to make the flow fail.
    const std::uint8_t v4[] = {4};
    ::send(fd, v4, 1, 0);
    fds.push_back(fd);
  }
  // All 40 fail at once; only 16 lines are written in the window.
  EXPECT_TRUE(wait_for([&] { return lines().size() >= 16; }));
  // Leaves time for a seventeenth line to appear; without the pause the count below could be taken
  // before the other failures were handled.
  std::this_thread::sleep_for(300ms);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(lines().size(), 16u);
}

TEST_F(SocksListenerTest, ChannelOpenBudgetEndsTheSession) {
  SupervisionLimits limits = fast_limits();
  // Three timed-out opens use up the budget, and each takes only 100 ms.
  limits.channel_open_budget = 3;
  limits.flow_setup = 100ms;
  start(socks_config(), limits);
  session_->behaviour_ = FakeSession::Behaviour::kNeverAnswer;
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_client();
    const Bytes request = concat({kNoAuth, kConnectV4});
    ::send(fd, request.data(), request.size(), 0);
    // Returns when the listener closes the flow, so the opens time out one after another.
    read_to_end(fd);
    ::close(fd);
  }
  ASSERT_EQ(end_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(end_.get(), "SSH_CHANNEL_OPEN_BUDGET_EXHAUSTED");
  // Two lines for three timeouts: the one that exhausts the budget ends the session instead of
  // writing its line.
  EXPECT_EQ(lines(), std::vector<std::string>(2, "Caskline flow failed code=SSH_CHANNEL_OPEN_TIMEOUT"));
  EXPECT_TRUE(session_->stopped_);
}

TEST_F(SocksListenerTest, DeadSessionIsNoticedAtTheNextTick) {
  start(socks_config());
  // Nothing connects here, so only the periodic session check can notice this.
  session_->alive_ = false;
  ASSERT_EQ(end_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(end_.get(), "SSH session closed");
  // The listener is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port());
  // port() still returns the old number after the listener has ended, so this connect must be
  // refused.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(SocksListenerTest, BindFailureIsReported) {
  // Occupy a port, then ask for it.
  asio::io_context other;
  // The constructor already binds and listens, so the other context need not run. The acceptor
  // lives to the end of the test and keeps the port taken.
  tcp::acceptor taken(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  SocksConfig socks = socks_config();
  socks.listen_port = taken.local_endpoint().port();
  std::promise<std::string> ended;
  auto result = ended.get_future();
  // Spawned directly instead of through start(), which would wait for a ready line that a failed
  // bind never gives.
  asio::co_spawn(asio::make_strand(context_), serve_socks_listener(session_, make_socks_listener_settings(socks), fast_limits(), {}),
                 [&](std::exception_ptr, std::string text) { ended.set_value(text); });
  threads_.emplace_back([this] { context_.run(); });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), "failed to bind SOCKS listener: Address already in use (os error 98)");
}

TEST(SuperviseFinishedFlow, WindowsBudgetAndAbnormalEnds) {
  SupervisionLimits limits;
  FlowSupervisionState state;
  const Clock::time_point t0 = Clock::now();
  state.window_started_at = t0;
  int written = 0;
  // The failures are 100 ms apart, from 0 to 9.9 s, so they share one window and only the first 16
  // are written. At 20 s the same window is still open.
  for (int i = 0; i < 100; ++i) {
    const auto action = supervise_finished_flow(state, FlowErrorCode::kSocksNegotiationFailed,
                                                t0 + std::chrono::milliseconds(i * 100), limits);
    written += action.line ? 1 : 0;
  }
  EXPECT_EQ(written, 16);
  EXPECT_FALSE(supervise_finished_flow(state, FlowErrorCode::kSshRelayFailed, t0 + 20s, limits).line);
  // A success 30 s on opens a new window; the next failure is written again.
  EXPECT_FALSE(supervise_finished_flow(state, FlowErrorCode::kSuccess, t0 + 30s, limits).line);
  EXPECT_EQ(supervise_finished_flow(state, FlowErrorCode::kSocksReplyFailed, t0 + 31s, limits).line,
            "Caskline flow failed code=SOCKS_REPLY_FAILED");
  // An abnormal end counts nothing and writes nothing.
  const auto lines_before = state.lines_in_window;
  // nullopt stands for a flow that ended without any code, which must leave both the line count
  // and the session alone.
  const auto abnormal = supervise_finished_flow(state, std::nullopt, t0 + 32s, limits);
  EXPECT_FALSE(abnormal.line || abnormal.end);
  EXPECT_EQ(state.lines_in_window, lines_before);

  FlowSupervisionState budget;
  budget.window_started_at = t0;
  // The timeouts are an hour apart, each in a window of its own, which shows that a new window
  // does not reset the budget.
  for (int i = 0; i < 63; ++i) {
    EXPECT_FALSE(supervise_finished_flow(budget, FlowErrorCode::kSshChannelOpenTimeout,
                                         t0 + std::chrono::hours(i), limits).end);
  }
  // A different failure neither uses the budget nor resets it: this would otherwise be the 64th
  // count, and the timeout after it would not end the session.
  EXPECT_FALSE(supervise_finished_flow(budget, FlowErrorCode::kSshRelayFailed, t0 + 64h, limits).end);
  const auto last = supervise_finished_flow(budget, FlowErrorCode::kSshChannelOpenTimeout, t0 + 65h, limits);
  EXPECT_EQ(last.end, "SSH_CHANNEL_OPEN_BUDGET_EXHAUSTED");
  EXPECT_FALSE(last.line);
}

TEST(SocksCredentials, DigestAndMatch) {
  const auto user = crypto::as_bytes("user");
  const auto pass = crypto::as_bytes("pass");
  // Without the lengths, "user" + "pass" and "us" + "erpass" would both digest the same eight
  // bytes.
  const auto configured = digest_socks_credentials(user, pass);
  EXPECT_TRUE(match_socks_credentials(user, pass, configured));
  EXPECT_FALSE(match_socks_credentials(user, crypto::as_bytes("pasz"), configured));
  // Lengths are part of the digest: "us"+"erpass" is another pair.
  EXPECT_FALSE(match_socks_credentials(crypto::as_bytes("us"), crypto::as_bytes("erpass"), configured));
  EXPECT_EQ(flow_error_name(FlowErrorCode::kSshChannelOpenTimeout), "SSH_CHANNEL_OPEN_TIMEOUT");
  EXPECT_EQ(flow_error_name(FlowErrorCode::kSuccess), "");
}

}  // namespace
}  // namespace tessaryn::caskline
