#pragma once

// The network context: a description of the machine's current default path
// (the interface toward 1.1.1.1, its name, gateway, DNS servers and on-link
// prefixes) that travels to the renderer with every render request and that
// the service reads again when it checks the rendered configuration.
// 1.1.1.1 only selects the default route; nothing is sent to it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"
#include "platform/network_inventory.h"
#include "runtime/render_failure.h"

namespace tessaryn::runtime {

inline constexpr std::uint16_t kLocalProxyPort = 31884;
inline constexpr std::size_t kMaxSystemDns = 8;
inline constexpr std::size_t kMaxOnLinkPrefixes = 128;

struct NetworkContext {
  bool capture_ipv6 = false;
  std::string default_gateway;  // "" when the adapter has no usable gateway
  std::uint32_t interface_index = 0;
  std::string interface_name;
  std::uint16_t local_proxy_port = kLocalProxyPort;
  std::vector<std::string> on_link_prefixes;  // "address/length", at most 128
  std::vector<std::string> system_dns;        // "udp://a.b.c.d" or "udp://[v6]", at most 8

  bool operator==(const NetworkContext&) const = default;
};

// The JSON object has exactly these seven members; written, they appear in
// byte order of their names.
const json::Record<NetworkContext>& json_record(std::type_identity<NetworkContext>);
json::JsonValue network_context_to_json_value(const NetworkContext& context);

// One fresh reading of the inventory; a failure is one of the fixed texts
// ("default network interface is unavailable", ...).
Result<NetworkContext> collect_network_context(platform::NetworkInventory& inventory);

// What the connect handlers collect the network context of a render request
// from. Owned by the service context.
class NetworkContextProvider {
 public:
  virtual ~NetworkContextProvider() = default;
  // The `network_context` object of a render request. The reason of a
  // failure is dropped: the handlers answer every one alike.
  virtual Result<json::JsonValue, RenderFailure> collect() const = 0;
};

// The provider over the machine's network inventory. It holds no state of
// its own: every collect asks the inventory again.
class InventoryNetworkContext final : public NetworkContextProvider {
 public:
  explicit InventoryNetworkContext(std::unique_ptr<platform::NetworkInventory> inventory)
      : inventory_(std::move(inventory)) {}

  Result<json::JsonValue, RenderFailure> collect() const override;

 private:
  std::unique_ptr<platform::NetworkInventory> inventory_;
};

}  // namespace tessaryn::runtime
