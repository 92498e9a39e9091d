#pragma once

// The SSH-2 client session of the tunnel client over an underlay socket:
// handshake with the host-key trust check and authentication; then the
// relay's owner thread drives the session and every channel.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "caskline/asio.h"
#include "caskline/config.h"
#include "caskline/socks_flow.h"
#include "caskline/ssh_relay.h"
#include "caskline/ssh_key.h"

struct ssh_session_struct;

namespace tessaryn::caskline {

// Answers the server host-key question: true to accept, false to reject, or
// an error text that ends the handshake ("SSH handshake failed: {}"). It
// gives up at the handshake's deadline, with an error of its own.
using HostKeyTrustHandler =
    std::function<Result<bool>(const std::string& fingerprint, Clock::time_point deadline)>;

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the key blob,
// the form OpenSSH prints.
std::string ssh_host_key_fingerprint(std::span<const std::uint8_t> sha256_digest);

struct SshTunnelSettings {
  Clock::duration handshake_timeout = std::chrono::seconds(30);
  Clock::duration auth_timeout = std::chrono::seconds(30);
  std::uint64_t keep_alive_seconds = 15;
  unsigned keep_alive_max_unanswered = 3;
  DescriptorWaitFunction relay_wait = platform::wait_for_descriptors;
};

class SshTunnel final : public TunnelSession, public std::enable_shared_from_this<SshTunnel> {
 public:
  // Runs the handshake over `socket_fd` (owned from here on), bounded by the
  // handshake timeout, asking `host_key_check` about the server's key.
  // Errors: "SSH handshake timed out", "SSH handshake failed: {}".
  static Result<std::shared_ptr<SshTunnel>> handshake(int socket_fd, const SshConfig& ssh,
                                                      const HostKeyTrustHandler& host_key_check,
                                                      SshTunnelSettings settings);
  ~SshTunnel() override;

  // Password or key authentication with the password fallback; the key is
  // released and every text of `ssh.auth` wiped as soon as authentication
  // has run, whatever its outcome.
  Result<void> authenticate(SshConfig& ssh, std::optional<SshPrivateKey> key);

  // Starts the owner thread; flows post their work to it from here on. Fails
  // only when the process has no descriptor left for its wake-up event.
  Result<void> start(Executor executor);

  bool alive() const override { return alive_.load(std::memory_order_acquire); }
  Awaitable<ChannelOpenResult> open_channel(SocksDestination destination, tcp::endpoint origin,
                                            Clock::time_point deadline) override;
  void stop_flows() override;

  // Sends the disconnect message (reason 11, "Tessaryn disconnect"), waits
  // for it at most `wait`, and stops the owner thread.
  void disconnect(Clock::duration wait);

 private:
  SshTunnel(ssh_session_struct* session, SshTunnelSettings settings);
  Result<void> authenticate_with(const SshConfig& ssh, std::optional<SshPrivateKey> key);

  ssh_session_struct* session_;
  SshTunnelSettings settings_;
  std::atomic<bool> alive_{true};
  std::unique_ptr<SshRelay> relay_;
  std::atomic<std::uint64_t> next_channel_id_{1};

  friend class SshChannelHandle;
};

}  // namespace tessaryn::caskline
