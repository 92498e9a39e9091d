#pragma once

// What the connection runtime reads about the machine's network interfaces:
// the interface that carries the route toward a destination, the interface
// table with its octet counters, and the adapter inventory (names, gateways,
// DNS servers, on-link prefixes).
//
// The records keep the shape the readers expect, including faults a real
// back end may not produce here (absent or malformed socket addresses, names
// without a terminator, an inventory too large to size), so the logic above
// handles them and tests can fake them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tessaryn::platform {

// Address family numbers as the inventory reports them.
inline constexpr std::uint16_t kFamilyIpv4 = 2;
inline constexpr std::uint16_t kFamilyIpv6 = 23;
// Socket address lengths of a complete IPv4 and IPv6 entry.
inline constexpr std::uint32_t kSocketAddressLengthIpv4 = 16;
inline constexpr std::uint32_t kSocketAddressLengthIpv6 = 28;

struct SocketAddress {
  std::uint16_t family = 0;
  std::uint32_t length = 0;              // bytes of the socket address structure
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four, else all sixteen
  std::uint32_t scope_id = 0;            // IPv6 only

  static SocketAddress ipv4(std::array<std::uint8_t, 4> address);
  static SocketAddress ipv6(const std::array<std::uint8_t, 16>& address, std::uint32_t scope = 0);

  bool operator==(const SocketAddress&) const = default;
};

// An entry of a gateway or DNS list; nullopt stands for an entry without an
// address.
using SocketAddressEntry = std::optional<SocketAddress>;

struct AdapterPrefix {
  SocketAddressEntry address;
  std::uint32_t prefix_length = 0;
};

// Operational status values of an interface.
enum class OperStatus : std::uint32_t {
  kUp = 1,
  kDown = 2,
  kTesting = 3,
  kUnknown = 4,
  kDormant = 5,
  kNotPresent = 6,
  kLowerLayerDown = 7,
};

struct Adapter {
  std::uint32_t if_index = 0;       // 0 when the adapter has no IPv4 side
  std::uint32_t ipv6_if_index = 0;  // 0 when IPv6 is off on the adapter
  OperStatus oper_status = OperStatus::kDown;
  // UTF-16 units as stored, up to and maybe including a terminating zero;
  // nullopt when the adapter has no name at all.
  std::optional<std::u16string> friendly_name;
  std::vector<SocketAddressEntry> gateways;
  std::vector<SocketAddressEntry> dns_servers;
  std::vector<AdapterPrefix> prefixes;
};

// One row of the interface table.
struct InterfaceRow {
  std::uint32_t index = 0;
  OperStatus oper_status = OperStatus::kDown;
  std::uint64_t in_octets = 0;
  std::uint64_t out_octets = 0;
};

enum class AdapterInventoryFailure {
  kSizing,  // the inventory's size could not be learnt or is out of bounds
  kQuery,   // reading the inventory failed
};

// Upper bound on the bytes one adapter inventory may take.
inline constexpr std::size_t kAdapterInventoryLimitBytes = 1048576;

class NetworkInventory {
 public:
  virtual ~NetworkInventory() = default;
  // Index of the interface the machine would use toward `destination`; 0 or
  // a failure text when there is none.
  virtual Result<std::uint32_t> best_interface(std::array<std::uint8_t, 4> destination) = 0;
  virtual Result<std::vector<InterfaceRow>> interface_table() = 0;
  virtual Result<std::vector<Adapter>, AdapterInventoryFailure> adapters() = 0;
};

// Where the Linux inventory finds DNS servers: systemd-resolved's per-link
// servers over the system bus when it answers, else the nameserver lines of
// the resolver configuration file.
struct LinuxNetworkInventoryOptions {
  bool ask_resolved = true;
  std::string resolv_conf_path = "/etc/resolv.conf";
};

// The inventory of the network namespace the calling thread is in
// (rtnetlink). Every call asks the kernel afresh.
std::unique_ptr<NetworkInventory> make_linux_network_inventory(
    LinuxNetworkInventoryOptions options = {});

}  // namespace tessaryn::platform
