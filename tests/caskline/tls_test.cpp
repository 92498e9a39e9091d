#include "caskline/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessaryn::caskline {
namespace {

using namespace std::chrono_literals;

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
  Result<std::unique_ptr<TlsConnection>> result = fail("not run");
  asio::co_spawn(
      asio::make_strand(context),
      [&]() -> Awaitable<void> {
        auto connect = [port]() -> Awaitable<Result<tcp::socket>> {
          tcp::socket socket(co_await asio::this_coro::executor);
          error_code ec;
          co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                        CASKLINE_AWAIT_EC(ec));
          if (ec) co_return fail(ec.message());
          co_return std::move(socket);
        };
        auto first = co_await connect();
        result = co_await run_tls_step(std::move(*first), "tunnel.test", "127.0.0.1:1|tunnel.test",
                                       connect, 150ms);
      },
      asio::detached);
  context.run();
  server.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "TLS handshake timed out");
  EXPECT_EQ(accepted.load(), 2);
}

}  // namespace
}  // namespace tessaryn::caskline
