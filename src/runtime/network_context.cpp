/*
 * Describes the machine's default network path, first as a NetworkContext and then as JSON. The
 * inventory names the interface that leads to the probe address, the adapter with that index is
 * looked up, and all details are read from that one adapter. A missing or inactive adapter or an
 * unusable name fails the whole reading, whereas gateway, DNS and prefix entries that cannot be
 * used are skipped, so those fields may come out empty.
 */
#include "runtime/network_context.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "runtime/address_text.h"

namespace tessaryn::runtime {
namespace {

using platform::SocketAddress;
using platform::SocketAddressEntry;

constexpr std::array<std::uint8_t, 4> kRouteProbe{1, 1, 1, 1};
constexpr std::size_t kNameUnitLimit = 256;

// The length is tested along with the family, so address bytes are read only from a structure long
// enough to hold them.
bool is_ipv4(const SocketAddress& a) {
  return a.family == platform::kFamilyIpv4 && a.length >= platform::kSocketAddressLengthIpv4;
}
bool is_ipv6(const SocketAddress& a) {
  return a.family == platform::kFamilyIpv6 && a.length >= platform::kSocketAddressLengthIpv6;
}

// An entry with an address of a known family and a complete structure.
const SocketAddress* usable(const SocketAddressEntry& entry) {
  // The returned pointer leads into the entry itself, so it is good only while the adapter list
  // lives.
  if (!entry || entry->length == 0) return nullptr;
  return is_ipv4(*entry) || is_ipv6(*entry) ? &*entry : nullptr;
}

std::array<std::uint8_t, 4> v4(const SocketAddress& a) {
  return {a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
}

std::string address_text(const SocketAddress& a) {
  return is_ipv4(a) ? ipv4_text(v4(a)) : ipv6_text(a.bytes);
}

Result<std::string> interface_name(const platform::Adapter& adapter) {
  if (!adapter.friendly_name) return fail("network interface name is unavailable");
  std::u16string_view units = *adapter.friendly_name;
  // The name ends at its first NUL, if it has one; without one, find gives npos and min turns that
  // into the full length.
  units = units.substr(0, std::min(units.find(u'\0'), units.size()));
  // The limit counts UTF-16 units, not characters or UTF-8 bytes: 255 units pass, 256 fail.
  if (units.empty() || units.size() >= kNameUnitLimit)
    return fail("network interface name is invalid");
  auto name = text::utf8_from_utf16(units);
  if (!name) return fail("network interface name is invalid");
  return std::move(*name);
}

std::string default_gateway(const platform::Adapter& adapter) {
  // The first usable entry wins whatever its family, so an IPv6 gateway listed before an IPv4 one
  // is the one reported.
  for (const auto& entry : adapter.gateways)
    if (const auto* address = usable(entry)) return address_text(*address);
  return "";
}

std::vector<std::string> system_dns(const platform::Adapter& adapter) {
  std::vector<const SocketAddress*> servers;
  for (const auto& entry : adapter.dns_servers) {
    // The cap counts distinct servers, not entries: nine usable entries of which two are equal
    // still give eight servers.
    if (servers.size() == kMaxSystemDns) break;
    const auto* address = usable(entry);
    if (!address) continue;
    // Same family and same address bytes; the scope does not make a new server.
    auto same = [&](const SocketAddress* known) {
      // Families are compared first because an IPv4 address fills only the first four bytes; the
      // others are left out of its comparison.
      if (is_ipv4(*known) != is_ipv4(*address)) return false;
      return is_ipv4(*address) ? v4(*known) == v4(*address) : known->bytes == address->bytes;
    };
    if (std::ranges::none_of(servers, same)) servers.push_back(address);
  }
  std::vector<std::string> texts;
  texts.reserve(servers.size());
  for (const auto* address : servers)
    texts.push_back(is_ipv4(*address) ? "udp://" + address_text(*address)
                                      : "udp://[" + address_text(*address) + "]");
  return texts;
}

bool prefix_skipped(const SocketAddress& a, std::uint32_t length) {
  if (is_ipv4(a)) {
    return length < 1 || length > 32 || v4(a) == std::array<std::uint8_t, 4>{} ||
           (a.bytes[0] >= 224 && a.bytes[0] <= 239);
  }
  // A first byte of 0xFF marks IPv6 multicast; a link-local prefix such as fe80::/64 is kept.
  return length < 1 || length > 128 || a.bytes == std::array<std::uint8_t, 16>{} ||
         a.bytes[0] == 0xFF;
}

std::vector<std::string> on_link_prefixes(const platform::Adapter& adapter) {
  std::vector<std::string> prefixes;
  for (const auto& prefix : adapter.prefixes) {
    if (prefixes.size() == kMaxOnLinkPrefixes) break;
    const auto* address = usable(prefix.address);
    if (!address || prefix_skipped(*address, prefix.prefix_length)) continue;
    auto text = fmt::format("{}/{}", address_text(*address), prefix.prefix_length);
    if (std::ranges::find(prefixes, text) == prefixes.end()) prefixes.push_back(std::move(text));
  }
  return prefixes;
}

}  // namespace

Result<NetworkContext> collect_network_context(platform::NetworkInventory& inventory) {
  auto best = inventory.best_interface(kRouteProbe);
  // Index 0 must stop here: in the search below it would match an adapter whose ipv6_if_index is
  // 0, which is how an adapter without IPv6 appears.
  if (!best || *best == 0) return fail("default network interface is unavailable");
  const std::uint32_t index = *best;

  auto adapters = inventory.adapters();
  if (!adapters) {
    return fail(adapters.error() == platform::AdapterInventoryFailure::kSizing
                    ? "network adapter inventory sizing failed"
                    : "network adapter inventory failed");
  }
  // An adapter can carry different indexes for IPv4 and IPv6, so either one may match.
  auto adapter = std::ranges::find_if(*adapters, [&](const platform::Adapter& a) {
    return a.if_index == index || a.ipv6_if_index == index;
  });
  // The route and the adapter list are two separate readings, so the interface named by the first
  // can be gone from the second.
  if (adapter == adapters->end()) return fail("default network adapter is unavailable");
  if (adapter->oper_status != platform::OperStatus::kUp)
    return fail("default network adapter is not active");

  NetworkContext context;
  context.interface_name = TRY(interface_name(*adapter));
  // This is the index the route lookup gave, which need not be the adapter's if_index when the
  // match came through ipv6_if_index. The local_proxy_port is not set here and keeps its default.
  context.interface_index = index;
  context.default_gateway = default_gateway(*adapter);
  context.system_dns = system_dns(*adapter);
  context.on_link_prefixes = on_link_prefixes(*adapter);
  context.capture_ipv6 = adapter->ipv6_if_index != 0;
  return context;
}

const json::Record<NetworkContext>& json_record(std::type_identity<NetworkContext>) {
  // Built once, on first use; being static, it can be returned by reference.
  static const auto record = json::record<NetworkContext>(
      "NetworkContext", json::required("capture_ipv6", &NetworkContext::capture_ipv6),
      json::required("default_gateway", &NetworkContext::default_gateway),
      json::required("interface_index", &NetworkContext::interface_index),
      json::required("interface_name", &NetworkContext::interface_name),
      json::required("local_proxy_port", &NetworkContext::local_proxy_port),
      json::required("on_link_prefixes", &NetworkContext::on_link_prefixes),
      json::required("system_dns", &NetworkContext::system_dns));
  return record;
}

json::JsonValue network_context_to_json_value(const NetworkContext& context) {
  return json::to_value(context);
}

Result<json::JsonValue, RenderFailure> InventoryNetworkContext::collect() const {
  auto context = collect_network_context(*inventory_);
  if (!context) return fail(RenderFailure::kRenderFailed);
  return network_context_to_json_value(*context);
}

}  // namespace tessaryn::runtime
