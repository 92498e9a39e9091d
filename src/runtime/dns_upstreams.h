#pragma once

// DNS upstream texts as the local policy and the network context give them
// ("1.1.1.1", "udp://[::1]:5353", "dot://name@1.1.1.1", "https://dns.example/q")
// parsed into the server records of the expected sing-box configuration, and
// the groups of servers (plans) built from them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/render_failure.h"

namespace tessaryn::runtime {

// Every builder of the expected configurations fails with one kind only,
// RenderFailure::kOutputRejected, and never says why.
template <class T>
using Built = Result<T, RenderFailure>;

inline auto rejected() { return fail(RenderFailure::kOutputRejected); }

struct DnsUpstream {
  std::string type;         // udp, tcp, tls, https, h3 or quic
  std::string server;       // canonical IP address text or normalised host name
  std::string server_name;  // the name given before "@", else the server
  std::string path;         // https and h3 only
  std::uint16_t port = 0;

  bool operator==(const DnsUpstream&) const = default;
};

inline constexpr std::string_view kRouteDirect = "direct";
inline constexpr std::string_view kRouteVpn = "vpn";

struct DnsPlan {
  std::string route;  // "direct" or "vpn"
  std::vector<DnsUpstream> upstreams;
};

// Lower-case labels of a to z, 0 to 9 and "-" (1 to 63 bytes, no "-" at
// either end), at most 253 bytes in all, after trimming white space.
Built<std::string> normalize_dns_hostname(std::string_view text);

Built<DnsUpstream> parse_dns_upstream(std::string_view text);
// In input order, later duplicates dropped; any bad entry rejects the list.
Built<std::vector<DnsUpstream>> parse_dns_upstreams(std::span<const std::string> texts);

// The resolver reached through the tunnel when the policy names none:
// tcp://1.1.1.1.
DnsPlan fixed_vpn_dns_plan();
// Queries through the tunnel travel as TCP: udp servers of a "vpn" plan
// become tcp.
DnsPlan finish_dns_plan(DnsPlan plan);

}  // namespace tessaryn::runtime
