#pragma once

// The owner thread of an authenticated SSH session: libssh sessions are not
// thread-safe, so this one thread drives the session and every channel, opens
// channels for the flows and relays their bytes between the channel and the
// flow's client connection. Flows hand it work through `post`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/result.h"
#include "caskline/asio.h"
#include "caskline/socks_flow.h"
#include "platform/descriptor_wait.h"
#include "platform/unique_fd.h"

struct ssh_session_struct;

namespace tessaryn::caskline {

// Completion of a flow's wait on the owner thread, delivered on the flow's
// strand. Whichever of completion and deadline comes first wins.
struct RelayWaiter {
  explicit RelayWaiter(Executor strand_executor) : strand(strand_executor), timer(strand_executor) {}
  Executor strand;
  asio::steady_timer timer;
  bool done = false;
  bool opened = false;
  FlowErrorCode code = FlowErrorCode::kSshRelayFailed;
};

// The owner thread's wait for its descriptors; tests make it fail.
using DescriptorWaitFunction =
    std::function<Result<std::size_t, platform::OsError>(std::span<platform::DescriptorWait>, int)>;

struct SshRelaySettings {
  std::uint64_t keep_alive_seconds = 15;
  unsigned keep_alive_max_unanswered = 3;
  DescriptorWaitFunction wait = platform::wait_for_descriptors;
};

// How long until `deadline`, in whole milliseconds between 0 and a minute.
int milliseconds_until(Clock::time_point deadline);

class SshRelay {
 public:
  // Starts the owner thread over `session`, which must outlive it. `alive`
  // is the session's liveness as the listener sees it; the relay clears it
  // when the session ends. Fails only when the process has no descriptor
  // left for the wake-up event.
  static Result<std::unique_ptr<SshRelay>> start(ssh_session_struct* session,
                                                 SshRelaySettings settings,
                                                 std::atomic<bool>& alive);
  ~SshRelay();  // stops and joins the owner thread
  SshRelay(const SshRelay&) = delete;
  SshRelay& operator=(const SshRelay&) = delete;

  // Each call hands its work to the owner thread; any thread may call.
  void open(std::uint64_t id, SocksDestination destination, tcp::endpoint origin,
            std::shared_ptr<RelayWaiter> waiter);
  // Gives up a channel that is opening or opened and not relaying.
  void abandon(std::uint64_t id);
  void relay(std::uint64_t id, platform::UniqueFd client, std::shared_ptr<RelayWaiter> waiter);
  // Ends every relay and pending open.
  void stop_flows();
  // Sends the disconnect message (reason 11, `description`), waits for it at
  // most `wait` and then for the owner thread to end.
  void disconnect(std::string description, Clock::duration wait);

  struct Engine;

 private:
  explicit SshRelay(std::unique_ptr<Engine> engine);
  void post(std::function<void(Engine&)> work);
  void join();

  std::unique_ptr<Engine> engine_;
  std::thread owner_;
};

}  // namespace tessaryn::caskline
