#pragma once

// One SOCKS5 flow of the tunnel client: one accepted loopback connection
// (RFC 1928 CONNECT with no authentication or RFC 1929 username/password),
// carried by one tunnel channel, and the session as the flows see it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "caskline/asio.h"
#include "caskline/config.h"
#include "crypto/sha.h"

namespace tessaryn::caskline {

enum class FlowErrorCode : std::uint8_t {
  kSocksSetupTimeout = 0,
  kSocksNegotiationFailed = 1,
  kSshChannelOpenTimeout = 2,
  kSshChannelOpenFailed = 3,
  kSocksReplyFailed = 4,
  kSshRelayFailed = 5,
  kSuccess = 6,
};

// "SOCKS_SETUP_TIMEOUT" ...; empty for success, which is never written.
std::string_view flow_error_name(FlowErrorCode code) noexcept;

struct SocksDestination {
  std::string host;  // dotted IPv4, RFC 5952 IPv6 without brackets, or the name as received
  std::uint16_t port = 0;
};

// An opened tunnel channel, not yet relaying. Dropping it closes it.
class TunnelChannel {
 public:
  virtual ~TunnelChannel() = default;
  // Copies both ways until both directions have ended (each end of stream
  // half-closes the other side); consumes the client connection.
  virtual Awaitable<FlowErrorCode> relay(tcp::socket client) = 0;
};

enum class ChannelOpenStatus : std::uint8_t { kOpened, kFailed, kTimedOut };
struct ChannelOpenResult {
  ChannelOpenStatus status = ChannelOpenStatus::kFailed;
  std::unique_ptr<TunnelChannel> channel;
};

// The SSH session as the flows and the listener see it.
class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  virtual bool alive() const = 0;
  // Opens a direct-tcpip channel; gives up with kTimedOut at the deadline.
  virtual Awaitable<ChannelOpenResult> open_channel(SocksDestination destination,
                                                    tcp::endpoint origin,
                                                    Clock::time_point deadline) = 0;
  // Ends every relay and pending open (the session is ending).
  virtual void stop_flows() = 0;
};

// The configured SOCKS credentials as the flows need them: whether
// username/password authentication is required, and one digest of the pair
// that every flow shares, so no flow holds a copy of the password.
struct SocksAuthSettings {
  bool required = false;
  crypto::Sha256Digest digest{};
};
SocksAuthSettings make_socks_auth_settings(const SocksConfig& socks);

crypto::Sha256Digest digest_socks_credentials(std::span<const std::uint8_t> username,
                                              std::span<const std::uint8_t> password);
// Compares all 32 bytes whatever their contents.
bool match_socks_credentials(std::span<const std::uint8_t> username,
                             std::span<const std::uint8_t> password,
                             const crypto::Sha256Digest& configured);

Awaitable<Result<void>> negotiate_socks_auth(tcp::socket& client, const SocksAuthSettings& auth);
Awaitable<Result<SocksDestination>> read_socks_request(tcp::socket& client);
Awaitable<Result<void>> send_socks_reply(tcp::socket& client, std::uint8_t code);

// One flow, from the greeting to the end of the relay. Runs on a strand of
// its own; the deadline covers everything up to the success reply.
Awaitable<FlowErrorCode> run_socks_flow(tcp::socket client, tcp::endpoint peer,
                                        std::shared_ptr<TunnelSession> session,
                                        std::shared_ptr<const SocksAuthSettings> auth,
                                        Clock::time_point deadline);
// The same over a connection that its caller keeps (the listener, so that it
// can close the connection when the session ends).
Awaitable<FlowErrorCode> run_socks_flow_on(tcp::socket& client, tcp::endpoint peer,
                                           std::shared_ptr<TunnelSession> session,
                                           std::shared_ptr<const SocksAuthSettings> auth,
                                           Clock::time_point deadline);

}  // namespace tessaryn::caskline
