#include "caskline/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "built_program.h"
#include "platform/file_io.h"
#include "scoped_variable.h"
#include "temporary_folder.h"

namespace tessaryn::caskline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using StepResult = Result<std::unique_ptr<TlsConnection>>;

// The TLS step against a loopback port, each of its connections a new one
// to that port, run on `context`: its result once it has ended.
std::future<StepResult> spawn_tls_step(asio::io_context& context, std::uint16_t port,
                                       const std::string& server_name, Clock::duration timeout) {
  auto done = std::make_shared<std::promise<StepResult>>();
  auto result = done->get_future();
  asio::co_spawn(
      asio::make_strand(context),
      [=]() -> Awaitable<void> {
        auto connect = [port]() -> Awaitable<Result<tcp::socket>> {
          tcp::socket socket(co_await asio::this_coro::executor);
          error_code ec;
          co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        CASKLINE_AWAIT_EC(ec));
          if (ec) co_return fail(ec.message());
          co_return std::move(socket);
        };
        auto first = co_await connect();
        done->set_value(co_await run_tls_step(std::move(*first), server_name,
                                              "127.0.0.1:1|" + server_name, connect, timeout));
      },
      asio::detached);
  return result;
}

// A TLS server that never answers: the first handshake times out without a
// word, the second connection is made, and its timeout is the step's error.
TEST(TlsStep, StalledServerIsMetTwiceThenTimesOut) {
  asio::io_context server_context;
  tcp::acceptor acceptor(server_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> accepted{0};
  std::thread server([&] {
    std::vector<tcp::socket> held;
    for (int i = 0; i < 2; ++i) {
      tcp::socket socket(server_context);
      error_code ec;
      acceptor.accept(socket, ec);
      if (ec) return;
      ++accepted;
      held.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(500ms);
  });
  const std::uint16_t port = acceptor.local_endpoint().port();

  asio::io_context context;
  auto step = spawn_tls_step(context, port, "tunnel.test", 150ms);
  context.run();
  server.join();
  const StepResult result = step.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "TLS handshake timed out");
  EXPECT_EQ(accepted.load(), 2);
}

// A server no system trusts, met while another process holds the trust
// store's folder: the pin's check is bounded by the step's time limit (the
// client had waited for the lock without end), names the store, and records
// nothing.
TEST(TlsStep, APinCheckTheStoreCannotAnswerEndsWithinTheTimeLimit) {
  tessaryn::testing::TemporaryFolder folder;
  const fs::path store = folder.path() / "trust" / "caskline-tofu-v1.json";
  fs::create_directory(store.parent_path());
  fs::permissions(store.parent_path(), fs::perms(0700));
  tessaryn::testing::ScopedVariable variable("TESSARYN_CASKLINE_TRUST_STORE", store.c_str());
  auto lock = platform::lock_folder(store.parent_path());
  ASSERT_TRUE(lock.has_value());

  asio::io_context server_context;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  const std::string certificate =
      (tessaryn::testing::source_folder() / "tests/support/test-ca/untrusted-server").string();
  tls.use_certificate_chain_file(certificate + ".pem");
  tls.use_private_key_file(certificate + ".key", asio::ssl::context::pem);
  tcp::acceptor acceptor(server_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    // The first handshake ends at the client's refusal; the second is held
    // until the client closes it.
    for (int i = 0; i < 2; ++i) {
      asio::ssl::stream<tcp::socket> stream(server_context, tls);
      error_code ec;
      acceptor.accept(stream.lowest_layer(), ec);
      if (ec) return;
      stream.handshake(asio::ssl::stream_base::server, ec);
      char byte = 0;
      if (!ec) stream.read_some(asio::buffer(&byte, 1), ec);
    }
  });
  const std::uint16_t port = acceptor.local_endpoint().port();

  constexpr auto kLimit = 1s;
  asio::io_context context;
  auto result = spawn_tls_step(context, port, "localhost", kLimit);
  const auto started = std::chrono::steady_clock::now();
  std::thread client([&] { context.run(); });
  if (result.wait_for(kLimit + 5s) != std::future_status::ready) {
    ADD_FAILURE() << "the pin's check waits for the lock without end";
    lock->reset();
  }
  auto step = result.get();
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string outcome = step.has_value() ? "(pinned)" : step.error();
  step = fail("checked");  // a pinned connection holds the server until it closes
  client.join();
  server.join();
  EXPECT_EQ(outcome, "failed to verify TLS TOFU record: Caskline trust store " + store.string() +
                         " was locked by another process for the whole time limit");
  EXPECT_LT(took, kLimit + 2s);
  EXPECT_FALSE(fs::exists(store));
}

}  // namespace
}  // namespace tessaryn::caskline
