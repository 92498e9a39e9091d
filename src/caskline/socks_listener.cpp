/*
 * Accepts SOCKS connections, runs each as a flow of its own and decides when the session is over.
 * serve_socks_listener binds and announces the address, then Listener::run spawns accept_loop and
 * tick_loop and waits. A finished flow posts its result back to the loop's strand, where
 * supervise_finished_flow turns it into a failure line, an end text or nothing. Once the loops
 * run, every ending goes through end(), which stores the text, wakes the loops and stops the
 * flows.
 */
#include "caskline/socks_listener.h"

#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>

#include "caskline/io_text.h"

namespace tessaryn::caskline {

// With a budget of 64 the 63rd timeout passes and the 64th fails. The count never goes down, so
// the budget spans the whole session, not a window.
Result<void> charge_channel_open_budget(std::uint64_t& channel_open_timeouts, FlowErrorCode code,
                                        std::uint64_t budget) {
  if (code == FlowErrorCode::kSshChannelOpenTimeout) ++channel_open_timeouts;
  if (channel_open_timeouts >= budget) return fail("SSH_CHANNEL_OPEN_BUDGET_EXHAUSTED");
  return ok();
}

FinishedFlowAction supervise_finished_flow(FlowSupervisionState& state,
                                           std::optional<FlowErrorCode> result,
                                           Clock::time_point now,
                                           const SupervisionLimits& limits) {
  FinishedFlowAction action;
  // The window is fixed, and a new one opens only when a flow finishes: with 30 s and a start at 0
  // s, a finish at 29 s falls in the old window and one at 41 s starts the next at 41 s.
  if (now - state.window_started_at >= limits.line_window) {
    state.window_started_at = now;
    state.lines_in_window = 0;
  }
  // A flow that threw is neither charged nor reported.
  if (!result || *result == FlowErrorCode::kSuccess) return action;
  // Charged before the line limit is looked at, so timeouts count even when their lines are
  // suppressed.
  if (auto charged =
          charge_channel_open_budget(state.channel_open_timeouts, *result, limits.channel_open_budget);
      !charged) {
    action.end = std::move(charged).error();
    return action;
  }
  if (state.lines_in_window < limits.lines_per_window) {
    action.line = fmt::format("Caskline flow failed code={}", flow_error_name(*result));
    ++state.lines_in_window;
  }
  return action;
}

SupervisionOutput standard_supervision_output() {
  SupervisionOutput output;
  output.ready = [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // A piped stdout is usually fully buffered; without the flush a parent process waiting for the
    // ready line might not see it.
    std::fflush(stdout);
  };
  output.failure_line = [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  };
  return output;
}

namespace {

// Everything the loop owns; touched on the loop's strand only.
struct Listener : std::enable_shared_from_this<Listener> {
  struct FlowSlot {
    explicit FlowSlot(Executor strand) : strand(strand), socket(strand) {}
    Executor strand;
    tcp::socket socket;
  };

  Listener(Executor loop_strand, std::shared_ptr<TunnelSession> tunnel, SupervisionLimits lim,
           SupervisionOutput out, std::shared_ptr<const SocksAuthSettings> auth_settings)
      : loop(loop_strand),
        acceptor(loop_strand),
        ticker(loop_strand),
        finished(loop_strand),
        session(std::move(tunnel)),
        limits(lim),
        output(std::move(out)),
        auth(std::move(auth_settings)) {
    // A new timer's expiry already lies in the past, so without this the wait in run() would
    // return at once and spin.
    finished.expires_at(Clock::time_point::max());
  }

  // Runs on the loop's strand, and only the first text counts. It is stored before the cancels so
  // that each coroutine they wake finds it and leaves.
  void end(std::string text) {
    if (end_text) return;
    end_text = std::move(text);
    error_code ignored;
    acceptor.close(ignored);
    ticker.cancel();
    finished.cancel();
    for (auto& [id, weak] : flows) {
      if (auto slot = weak.lock()) {
        // The flow uses its socket on its own strand, so the close goes there; the captured slot
        // keeps the socket alive until then.
        asio::post(slot->strand, [slot] {
          error_code ignored_close;
          slot->socket.close(ignored_close);
        });
      }
    }
    // A relay takes its client socket by value, so closing the slot may not reach it; this ends
    // relays and pending opens.
    session->stop_flows();
  }

  void flow_finished(std::uint64_t id, std::optional<FlowErrorCode> result) {
    flows.erase(id);
    if (end_text) return;
    FinishedFlowAction action = supervise_finished_flow(state, result, Clock::now(), limits);
    if (action.end) return end(std::move(*action.end));
    if (action.line) output.failure_line(*action.line);
  }

  Awaitable<void> tick_loop() {
    auto self = shared_from_this();
    for (;;) {
      if (!session->alive()) {
        end("SSH session closed");
        co_return;
      }
      ticker.expires_after(limits.session_check);
      error_code ec;
      co_await ticker.async_wait(CASKLINE_AWAIT_EC(ec));
      if (end_text) co_return;
    }
  }

  // The coroutine's frame holds the slot by value, which keeps the socket alive while
  // run_socks_flow_on uses it by reference.
  static Awaitable<FlowErrorCode> run_flow_in_slot(std::shared_ptr<FlowSlot> slot, tcp::endpoint peer,
                                                   std::shared_ptr<TunnelSession> tunnel,
                                                   std::shared_ptr<const SocksAuthSettings> settings,
                                                   Clock::time_point deadline) {
    co_return co_await run_socks_flow_on(slot->socket, peer, std::move(tunnel), std::move(settings),
                                   deadline);
  }

  // Waits on the loop's strand until the loop has ended.
  Awaitable<std::string> run() {
    auto self = shared_from_this();
    asio::co_spawn(loop, tick_loop(), asio::detached);
    asio::co_spawn(loop, accept_loop(), asio::detached);
    // Cancelling a timer that nobody waits on wakes nobody, so end_text is tested before the first
    // wait too.
    error_code ec;
    while (!end_text) co_await finished.async_wait(CASKLINE_AWAIT_EC(ec));
    co_return *end_text;
  }

  Awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto slot = std::make_shared<FlowSlot>(asio::make_strand(acceptor.get_executor()));
      tcp::endpoint peer;
      error_code ec;
      co_await acceptor.async_accept(slot->socket, peer, CASKLINE_AWAIT_EC(ec));
      // end() closes the acceptor, which fails a pending accept; testing end_text first keeps that
      // from being taken for an accept error.
      if (end_text) co_return;
      if (ec) {
        end(fmt::format("failed to accept SOCKS connection: {}", io_error_text(ec)));
        co_return;
      }
      // At the limit a client is accepted and dropped without a SOCKS reply: with 256 flows in the
      // map, the next connection is closed and accepting goes on.
      if (flows.size() >= limits.max_flows) {
        error_code ignored;
        slot->socket.close(ignored);
        continue;
      }
      // The handshake's small answers go out at once instead of waiting
      // for the client's ACK; the relay turns coalescing back on.
      error_code ignored_option;
      slot->socket.set_option(tcp::no_delay(true), ignored_option);
      const Clock::time_point deadline = Clock::now() + limits.flow_setup;
      const std::uint64_t id = next_flow_id++;
      flows.emplace(id, slot);
      asio::co_spawn(slot->strand, run_flow_in_slot(slot, peer, session, auth, deadline),
                     [self, id](std::exception_ptr error, FlowErrorCode code) {
                       // When the flow threw, asio passes a default code, which is 0 and so
                       // kSocksSetupTimeout; the empty result keeps it from being reported as one.
                       std::optional<FlowErrorCode> result;
                       if (!error) result = code;
                       asio::post(self->loop, [self, id, result] { self->flow_finished(id, result); });
                     });
    }
  }

  Executor loop;
  tcp::acceptor acceptor;
  asio::steady_timer ticker;
  asio::steady_timer finished;  // never expires; cancelled when the loop ends
  std::shared_ptr<TunnelSession> session;
  SupervisionLimits limits;
  SupervisionOutput output;
  std::shared_ptr<const SocksAuthSettings> auth;
  FlowSupervisionState state;
  // Weak, so that end() can reach a socket without the map keeping it open after its flow.
  std::unordered_map<std::uint64_t, std::weak_ptr<FlowSlot>> flows;
  std::uint64_t next_flow_id = 0;
  std::optional<std::string> end_text;
};

}  // namespace

SocksListenerSettings make_socks_listener_settings(const SocksConfig& socks) {
  return {std::string(socks.listen_host.view()), socks.listen_port, make_socks_auth_settings(socks)};
}

Awaitable<std::string> serve_socks_listener(std::shared_ptr<TunnelSession> session,
                                            SocksListenerSettings socks, SupervisionLimits limits,
                                            SupervisionOutput output) {
  // The caller runs this on a strand; the loop's state lives on it.
  const Executor loop = co_await asio::this_coro::executor;
  auto auth = std::make_shared<const SocksAuthSettings>(socks.auth);
  auto listener =
      std::make_shared<Listener>(loop, std::move(session), limits, std::move(output), auth);

  // A validated listen host is an IP literal: exactly one address, no lookup.
  error_code ec;
  const auto address = asio::ip::make_address(socks.listen_host, ec);
  if (ec) co_return "failed to bind SOCKS listener: could not resolve to any address";
  const tcp::endpoint endpoint(address, socks.listen_port);
  tcp::acceptor& acceptor = listener->acceptor;
  // open() hands back ec, so the option is set only on success; the first failing step skips the
  // later ones.
  if (!acceptor.open(endpoint.protocol(), ec)) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fmt::format("failed to bind SOCKS listener: {}", io_error_text(ec));
  // Read back because listen port 0 lets the system choose; the ready line must name the port
  // really bound.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return fmt::format("failed to read SOCKS listener address: {}", io_error_text(ec));

  const std::string shown = bound.address().is_v6()
                                ? fmt::format("[{}]:{}", bound.address().to_string(), bound.port())
                                : fmt::format("{}:{}", bound.address().to_string(), bound.port());
  // Comes after listen(), so a client that connects on seeing the line waits in the backlog until
  // accept_loop takes it.
  listener->output.ready(fmt::format("Caskline SOCKS5 ready on {}", shown));
  listener->state.window_started_at = Clock::now();

  co_return co_await listener->run();
}

}  // namespace tessaryn::caskline
