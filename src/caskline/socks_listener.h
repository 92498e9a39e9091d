#pragma once

// The loopback SOCKS5 listener of the tunnel client: accepts connections,
// starts one flow per connection and supervises them (flow limit, failure
// lines, the channel-open budget, the session check).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "caskline/asio.h"
#include "caskline/config.h"
#include "caskline/socks_flow.h"

namespace tessaryn::caskline {

struct SupervisionLimits {
  std::size_t max_flows = 256;
  std::uint64_t lines_per_window = 16;
  Clock::duration line_window = std::chrono::seconds(30);
  std::uint64_t channel_open_budget = 64;
  Clock::duration flow_setup = std::chrono::seconds(15);
  Clock::duration session_check = std::chrono::seconds(1);
};

struct FlowSupervisionState {
  Clock::time_point window_started_at;
  std::uint64_t lines_in_window = 0;
  std::uint64_t channel_open_timeouts = 0;
};

// Counts a channel-open timeout; "SSH_CHANNEL_OPEN_BUDGET_EXHAUSTED" once
// the count reaches the budget, whatever the code.
Result<void> charge_channel_open_budget(std::uint64_t& channel_open_timeouts, FlowErrorCode code,
                                        std::uint64_t budget = 64);

// What a finished flow leads to: a failure line to write, the text that ends
// the session, or nothing. `result` is empty for a flow that ended abnormally.
struct FinishedFlowAction {
  std::optional<std::string> line;
  std::optional<std::string> end;
};
FinishedFlowAction supervise_finished_flow(FlowSupervisionState& state,
                                           std::optional<FlowErrorCode> result,
                                           Clock::time_point now, const SupervisionLimits& limits);

// Where the listener's lines go; the program writes them to its standard
// output and error, tests capture them.
struct SupervisionOutput {
  std::function<void(const std::string&)> ready;         // "Caskline SOCKS5 ready on ..."
  std::function<void(const std::string&)> failure_line;  // "Caskline flow failed code=..."
};
SupervisionOutput standard_supervision_output();

// What the listener takes of the SOCKS settings: the address, and of the
// credentials only their digest.
struct SocksListenerSettings {
  std::string listen_host;
  std::uint16_t listen_port = 0;
  SocksAuthSettings auth;
};
SocksListenerSettings make_socks_listener_settings(const SocksConfig& socks);

// Binds the listener, announces it and serves until the session ends;
// returns the text that ended it, with the listener closed and every flow
// stopped. Run it on a strand: the loop's state lives on the caller's one.
Awaitable<std::string> serve_socks_listener(std::shared_ptr<TunnelSession> session,
                                            SocksListenerSettings socks, SupervisionLimits limits,
                                            SupervisionOutput output);

}  // namespace tessaryn::caskline
