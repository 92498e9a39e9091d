#pragma once

// The asynchronous runtime of the tunnel client: Boost.Asio with C++20
// coroutines. g++ 12 needs <utility> before Asio's awaitable header.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tessaryn::caskline {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Executor = asio::any_io_executor;
template <class T>
using Awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// The error-code form of use_awaitable: no exception leaves an operation.
#define CASKLINE_AWAIT_EC(ec) ::boost::asio::redirect_error(::boost::asio::use_awaitable, ec)

// Runs `on_expire` once the deadline passes, unless disarmed first (by
// destruction). Timer and callback live on the executor given, which must be
// the strand of the code that owns what the callback touches.
class Deadline {
 public:
  Deadline(Executor executor, Clock::time_point at, std::function<void()> on_expire)
      : state_(std::make_shared<State>(executor)) {
    state_->on_expire = std::move(on_expire);
    state_->timer.expires_at(at);
    state_->timer.async_wait([state = state_](const error_code& ec) {
      if (ec || !state->armed) return;
      state->expired = true;
      state->on_expire();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { disarm(); }

  bool expired() const noexcept { return state_->expired; }
  void disarm() noexcept {
    state_->armed = false;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(Executor executor) : timer(executor) {}
    asio::steady_timer timer;
    std::function<void()> on_expire;
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn::caskline
