// The network inventory over rtnetlink: the route lookup toward a destination
// (RTM_GETROUTE), links with their 64-bit counters (RTM_GETLINK), addresses
// (RTM_GETADDR) and default routes (RTM_GETROUTE dump); DNS servers from
// systemd-resolved over the system bus, else from the resolver configuration.

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <span>

#include <fmt/format.h>

#include "base/system_error.h"
#include "base/text.h"
#include "platform/file_io.h"
#include "platform/network_inventory.h"
#include "platform/unique_fd.h"

namespace tessaryn::platform {

// Reads routes, links, addresses and gateways from the kernel and joins them by interface index
// into the header's records. A Request holds the bytes of one message, exchange() sends it and
// passes the matching replies to a callback, and the dump functions decode those into Link,
// AdapterPrefix and Gateway values. adapters() runs three dumps against one shared byte budget,
// orders the gateways by metric, then adds the DNS servers from the bus or the file. Apart from
// the options and a process-wide sequence counter, nothing is kept between calls.
SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> address) {
  SocketAddress a;
  a.family = kFamilyIpv4;
  a.length = kSocketAddressLengthIpv4;
  std::ranges::copy(address, a.bytes.begin());
  return a;
}

// The scope takes part in the defaulted comparison, so the same address with scopes 2 and 3 makes
// two different values.
SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16>& address,
                                  std::uint32_t scope) {
  SocketAddress a;
  a.family = kFamilyIpv6;
  a.length = kSocketAddressLengthIpv6;
  a.bytes = address;
  a.scope_id = scope;
  return a;
}

namespace {

// The first receive buffer; the replies of one request are bounded by a byte
// budget (the adapter inventory shares one across its dumps), so a runaway
// table cannot grow without limit.
constexpr std::size_t kReceiveBufferBytes = 65536;

std::string netlink_failure(std::string_view what, int error) {
  return fmt::format("failed to {}: {}", what, os_error_text(error));
}

// kTooLarge is kept apart from kFailed because it carries no errno; adapters() maps it to kSizing
// and a failure to kQuery.
enum class Outcome { kOk, kTooLarge, kFailed };

// A default-made value means success, which is why exchange() ends a good run with an empty
// initializer.
struct Exchange {
  Outcome outcome = Outcome::kOk;
  int error = 0;  // errno when failed
};

// Sends one request and hands every reply message to `on_message` until the
// dump ends (or the single reply arrives). `budget` bytes may be received at
// most; it is reduced by what was received.
Exchange exchange(std::span<const std::byte> request, bool dump, std::size_t& budget,
                  const std::function<void(const nlmsghdr&)>& on_message) {
  // Shared by all threads, so it is atomic: concurrent requests draw different numbers, and the
  // reply filter below depends on that.
  static std::atomic<std::uint32_t> next_sequence{1};
  // A socket per exchange belongs to the calling thread's network namespace, and closing it on an
  // early return discards the unread rest of a dump.
  UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return {Outcome::kFailed, errno};

  // Copied because the sequence number has to be written into the header while the caller's
  // request is read-only.
  std::vector<std::byte> message(request.begin(), request.end());
  auto* header = reinterpret_cast<nlmsghdr*>(message.data());
  const std::uint32_t sequence = next_sequence.fetch_add(1);
  header->nlmsg_seq = sequence;

  // The port id stays 0, which addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.get(), message.data(), message.size(), 0,
               reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return {Outcome::kFailed, errno};

  // 8-byte words keep the messages aligned; grown when a datagram is larger.
  std::vector<std::uint64_t> words(kReceiveBufferBytes / sizeof(std::uint64_t));
  // Each pass takes one datagram. A dump usually spans several, and the loop ends only on the
  // closing message, an error or acknowledgement, the single reply, a spent budget or a failed
  // call.
  for (;;) {
    // The datagram's real size first, so a large one is neither cut nor
    // read beyond the budget.
    const ssize_t pending = ::recv(socket.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (pending < 0) {
      if (errno == EINTR) continue;
      return {Outcome::kFailed, errno};
    }
    // Checked before the buffer grows, so the budget limits memory as well as traffic. The size is
    // then rounded up to whole words: 65537 bytes need (65537 + 7) / 8 = 8193 words.
    if (static_cast<std::size_t>(pending) > budget) return {Outcome::kTooLarge, 0};
    if (static_cast<std::size_t>(pending) > words.size() * sizeof(std::uint64_t))
      words.resize((static_cast<std::size_t>(pending) + 7) / 8);
    // Taken anew on each pass, since the resize above may have moved the storage.
    auto* buffer = reinterpret_cast<std::byte*>(words.data());

    sockaddr_nl from{};
    iovec io{buffer, words.size() * sizeof(std::uint64_t)};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    // recvmsg is used because it also reports the sender and whether the datagram was cut; both
    // are checked before a message is parsed.
    ssize_t received = ::recvmsg(socket.get(), &msg, 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return {Outcome::kFailed, errno};
    }
    if (msg.msg_flags & MSG_TRUNC) return {Outcome::kFailed, EMSGSIZE};
    if (from.nl_pid != 0) continue;  // only the kernel answers
    if (static_cast<std::size_t>(received) > budget) return {Outcome::kTooLarge, 0};
    // This is the caller's variable, so what one dump receives narrows the next: after 20000 bytes
    // of links, 1028576 of the 1048576 remain for addresses and routes.
    budget -= static_cast<std::size_t>(received);

    // NLMSG_NEXT lowers this count as it steps through the datagram, so it needs a variable of its
    // own.
    auto length = static_cast<unsigned>(received);
    for (auto* reply = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(reply, length);
         reply = NLMSG_NEXT(reply, length)) {
      if (reply->nlmsg_seq != sequence) continue;
      // The table changed while it was being dumped, so rows may be missing or doubled. This is
      // tested before the end marker because that message can carry the flag too. Nothing here
      // retries; callers drop the rows collected so far.
      if (reply->nlmsg_flags & NLM_F_DUMP_INTR) return {Outcome::kFailed, EAGAIN};
      if (reply->nlmsg_type == NLMSG_DONE) return {};
      if (reply->nlmsg_type == NLMSG_ERROR) {
        // The error field may be read only when the message is long enough to hold the whole
        // structure.
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {Outcome::kFailed, EPROTO};
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        // Zero is an acknowledgement; otherwise the kernel sends a negated errno, so -ENETUNREACH
        // is returned as ENETUNREACH.
        if (error->error == 0) return {};
        return {Outcome::kFailed, -error->error};
      }
      on_message(*reply);
      // A lookup is complete with its first reply; no end marker follows that could stop the loop.
      if (!dump) return {};
    }
  }
}

// A request of one fixed header plus optional attributes.
class Request {
 public:
  // The space is header plus body, padded to 4 bytes: a 12-byte rtmsg gives 16 + 12 = 28. Growing
  // the vector zero-fills it, so the sequence and port id start at 0 and exchange() sets the
  // sequence later.
  Request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_length) {
    bytes_.resize(NLMSG_SPACE(body_length));
    auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    std::memcpy(NLMSG_DATA(header), body, body_length);
    finish();
  }
  // Appends at the padded end of the message. The recorded length leaves the padding out while the
  // space includes it: 5 bytes of data record 4 + 5 = 9 but occupy 12. Growing may move the bytes,
  // so pointers into the message must not be kept across this call.
  void add_attribute(std::uint16_t type, const void* data, std::size_t length) {
    const std::size_t offset = bytes_.size();
    bytes_.resize(offset + RTA_SPACE(length));
    auto* attribute = reinterpret_cast<rtattr*>(bytes_.data() + offset);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), data, length);
    finish();
  }
  // The view holds only until the next add_attribute() or the end of the Request.
  std::span<const std::byte> bytes() const { return bytes_; }

 private:
  // The kernel reads no further than nlmsg_len, so it must be brought up to date after every
  // growth or the new attribute would be ignored.
  void finish() {
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len =
        static_cast<std::uint32_t>(bytes_.size());
  }
  std::vector<std::byte> bytes_;
};

// Attributes by type (the last of a repeated type wins).
std::map<std::uint16_t, std::span<const std::byte>> attributes_of(const rtattr* first, int length) {
  // The spans point into the receive buffer and are valid only while the message callback runs;
  // anything kept longer must be copied.
  std::map<std::uint16_t, std::span<const std::byte>> found;
  // A zero or negative length fails RTA_OK at once and yields an empty map. The mask strips the
  // nested and byte-order flag bits, so lookups by the plain type number match.
  for (const rtattr* a = first; RTA_OK(a, length); a = RTA_NEXT(a, length))
    found[a->rta_type & NLA_TYPE_MASK] = {static_cast<const std::byte*>(RTA_DATA(a)),
                                          RTA_PAYLOAD(a)};
  return found;
}

// The attributes of a message after its fixed header of `fixed_space` bytes.
std::map<std::uint16_t, std::span<const std::byte>> attributes_after(const nlmsghdr& message,
                                                                     std::size_t fixed_space) {
  const auto* first = reinterpret_cast<const rtattr*>(
      reinterpret_cast<const char*>(NLMSG_DATA(&message)) + fixed_space);
  // What remains after both headers: a link message of 1000 bytes with a 16-byte ifinfomsg leaves
  // 1000 - 32 = 968. Callers pass an aligned size, because the attributes begin at an aligned
  // offset.
  return attributes_of(
      first, static_cast<int>(message.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(fixed_space)));
}

template <class T>
bool read_value(std::span<const std::byte> data, T& out) {
  // Longer data is accepted and only its start is used. Short data leaves `out` untouched, so the
  // default a caller set beforehand stands.
  if (data.size() < sizeof(T)) return false;
  // Copied rather than cast, because attributes are aligned to 4 bytes only and 64-bit counters
  // may need more.
  std::memcpy(&out, data.data(), sizeof(T));
  return true;
}

template <class Fixed>
bool fixed_header(const nlmsghdr& message, Fixed& out) {
  // Callers test this before they look for attributes, so attributes_after() starts from a message
  // that holds its whole fixed header.
  if (message.nlmsg_len < NLMSG_LENGTH(sizeof(Fixed))) return false;
  std::memcpy(&out, NLMSG_DATA(&message), sizeof(Fixed));
  return true;
}

OperStatus oper_status(std::uint8_t operstate, unsigned flags) {
  // The operational state follows an administrative change only later (link
  // watch); an interface taken down is down at once.
  if (!(flags & IFF_UP)) return OperStatus::kDown;
  switch (operstate) {
    case IF_OPER_UP:
      return OperStatus::kUp;
    case IF_OPER_DOWN:
      return OperStatus::kDown;
    case IF_OPER_LOWERLAYERDOWN:
      return OperStatus::kLowerLayerDown;
    case IF_OPER_TESTING:
      return OperStatus::kTesting;
    case IF_OPER_DORMANT:
      return OperStatus::kDormant;
    case IF_OPER_NOTPRESENT:
      return OperStatus::kNotPresent;
    // Also catches values not listed above. kUnknown therefore comes out only for an interface
    // that is administratively up but not running.
    default:
      // Drivers without operational state (loopback, dummy, many tunnels)
      // report "unknown": their administrative and carrier flags decide.
      return (flags & IFF_RUNNING) ? OperStatus::kUp : OperStatus::kUnknown;
  }
}

// Fields whose attribute is absent from the message keep these defaults, so missing counters read
// as 0 and missing IPv6 data as disabled.
struct Link {
  std::uint32_t index = 0;
  OperStatus status = OperStatus::kDown;
  std::string name;
  bool ipv6_enabled = false;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
};

// The data is nested: the outer attributes are keyed by address family, the IPv6 one holds
// IFLA_INET6_CONF, and that is an array of 32-bit settings indexed by the DEVCONF constants. A
// level that is absent counts as IPv6 being off.
bool ipv6_enabled(std::span<const std::byte> af_spec) {
  auto families = attributes_of(reinterpret_cast<const rtattr*>(af_spec.data()),
                                static_cast<int>(af_spec.size()));
  auto inet6 = families.find(AF_INET6);
  if (inet6 == families.end()) return false;
  auto inet6_attributes = attributes_of(reinterpret_cast<const rtattr*>(inet6->second.data()),
                                        static_cast<int>(inet6->second.size()));
  auto conf = inet6_attributes.find(IFLA_INET6_CONF);
  if (conf == inet6_attributes.end()) return false;
  std::int32_t disabled = 0;
  // Four is the size of one setting. A subspan past the end would be undefined, so the offset is
  // clamped; a shorter array then gives an empty span, which read_value() refuses.
  if (!read_value(conf->second.subspan(
                      std::min<std::size_t>(conf->second.size(), DEVCONF_DISABLE_IPV6 * 4)),
                  disabled))
    return false;
  return disabled == 0;
}

// Appends one Link per interface. After a failed exchange the vector may hold part of the table,
// so it is usable only when the outcome is kOk.
Exchange dump_links(std::size_t& budget, std::vector<Link>& links) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  Request request(RTM_GETLINK, NLM_F_DUMP, &body, sizeof body);
  return exchange(request.bytes(), true, budget, [&](const nlmsghdr& message) {
    ifinfomsg info{};
    if (message.nlmsg_type != RTM_NEWLINK || !fixed_header(message, info)) return;
    auto attributes = attributes_after(message, NLMSG_ALIGN(sizeof info));
    Link link;
    link.index = static_cast<std::uint32_t>(info.ifi_index);
    // Starting from unknown lets the interface flags decide when the attribute is missing or
    // empty.
    std::uint8_t operstate = IF_OPER_UNKNOWN;
    if (auto a = attributes.find(IFLA_OPERSTATE); a != attributes.end())
      read_value(a->second, operstate);
    link.status = oper_status(operstate, info.ifi_flags);
    if (auto a = attributes.find(IFLA_IFNAME); a != attributes.end()) {
      // The payload normally includes the terminating zero, which must not end up in the name;
      // without one the whole payload is taken.
      std::string_view name(reinterpret_cast<const char*>(a->second.data()), a->second.size());
      link.name = std::string(name.substr(0, name.find('\0')));
    }
    if (auto a = attributes.find(IFLA_AF_SPEC); a != attributes.end())
      link.ipv6_enabled = ipv6_enabled(a->second);
    // The 64-bit counters are preferred because the older 32-bit ones wrap at 4294967296 bytes.
    if (auto a = attributes.find(IFLA_STATS64); a != attributes.end()) {
      rtnl_link_stats64 stats{};
      if (read_value(a->second, stats))
        link.rx_bytes = stats.rx_bytes, link.tx_bytes = stats.tx_bytes;
    } else if (auto b = attributes.find(IFLA_STATS); b != attributes.end()) {
      rtnl_link_stats stats{};
      if (read_value(b->second, stats))
        link.rx_bytes = stats.rx_bytes, link.tx_bytes = stats.tx_bytes;
    }
    links.push_back(std::move(link));
  });
}

// Translates the system's family numbers into the inventory's own: AF_INET6 is 10 on Linux, while
// the record says 23. Another family or too few bytes gives nullopt, and the scope is ignored for
// IPv4.
std::optional<SocketAddress> address_of(int family, std::span<const std::byte> data,
                                        std::uint32_t scope = 0) {
  if (family == AF_INET && data.size() >= 4) {
    std::array<std::uint8_t, 4> a{};
    std::memcpy(a.data(), data.data(), 4);
    return SocketAddress::ipv4(a);
  }
  if (family == AF_INET6 && data.size() >= 16) {
    std::array<std::uint8_t, 16> a{};
    std::memcpy(a.data(), data.data(), 16);
    return SocketAddress::ipv6(a, scope);
  }
  return std::nullopt;
}

// The network part of an address: the bits past the prefix cleared.
SocketAddress masked(SocketAddress address, std::uint32_t prefix_length) {
  const std::size_t size = address.family == kFamilyIpv4 ? 4 : 16;
  // Bytes wholly inside the prefix are skipped. With prefix 20, byte 2 has first_bit 16 and keep
  // 4, so the mask is the low byte of 0xFF00 >> 4, 0xF0, and 77 becomes 64. Byte 3 has keep 0,
  // mask 0, and is cleared.
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint32_t first_bit = static_cast<std::uint32_t>(i) * 8;
    if (prefix_length >= first_bit + 8) continue;
    const std::uint32_t keep = prefix_length > first_bit ? prefix_length - first_bit : 0;
    address.bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> keep);
  }
  return address;
}

// Groups the on-link prefixes by interface index, which adapters() later uses to join them to the
// links.
Exchange dump_prefixes(std::size_t& budget,
                       std::map<std::uint32_t, std::vector<AdapterPrefix>>& prefixes) {
  ifaddrmsg body{};
  body.ifa_family = AF_UNSPEC;
  Request request(RTM_GETADDR, NLM_F_DUMP, &body, sizeof body);
  return exchange(request.bytes(), true, budget, [&](const nlmsghdr& message) {
    ifaddrmsg info{};
    if (message.nlmsg_type != RTM_NEWADDR || !fixed_header(message, info)) return;
    auto attributes = attributes_after(message, NLMSG_ALIGN(sizeof info));
    // IFA_ADDRESS is the prefix side of the address (the peer's on a
    // point-to-point link), IFA_LOCAL the machine's own.
    auto a = attributes.find(IFA_ADDRESS);
    if (a == attributes.end()) a = attributes.find(IFA_LOCAL);
    if (a == attributes.end()) return;
    auto address = address_of(info.ifa_family, a->second);
    if (!address) return;
    // Duplicates are kept: two addresses of one interface in the same /24 add the same prefix
    // twice.
    prefixes[info.ifa_index].push_back({masked(*address, info.ifa_prefixlen), info.ifa_prefixlen});
  });
}

// One next hop of a default route; a lower priority (the route's metric) is preferred.
struct Gateway {
  std::uint32_t index;
  std::uint32_t priority;
  SocketAddress address;
};

Exchange dump_gateways(std::size_t& budget, std::vector<Gateway>& gateways) {
  rtmsg body{};
  body.rtm_family = AF_UNSPEC;
  Request request(RTM_GETROUTE, NLM_F_DUMP, &body, sizeof body);
  return exchange(request.bytes(), true, budget, [&](const nlmsghdr& message) {
    rtmsg route{};
    if (message.nlmsg_type != RTM_NEWROUTE || !fixed_header(message, route)) return;
    // A destination length of 0 is what marks a default route; the type test leaves out routes
    // that refuse or drop traffic.
    if (route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) return;
    auto attributes = attributes_after(message, NLMSG_ALIGN(sizeof route));
    // The header field has only 8 bits, so the 32-bit attribute takes precedence when present;
    // otherwise a table numbered above 255 could not be told apart.
    std::uint32_t table = route.rtm_table;
    if (auto a = attributes.find(RTA_TABLE); a != attributes.end()) read_value(a->second, table);
    if (table != RT_TABLE_MAIN) return;
    // A route without a metric counts as 0 and so sorts ahead of the others.
    std::uint32_t priority = 0;
    if (auto a = attributes.find(RTA_PRIORITY); a != attributes.end())
      read_value(a->second, priority);

    // IPv6 gateways are often link-local and mean nothing without their interface, so its index
    // becomes the scope. A gateway that cannot be decoded is left out.
    auto add = [&](std::uint32_t index, std::span<const std::byte> gateway) {
      if (auto address =
              address_of(route.rtm_family, gateway, route.rtm_family == AF_INET6 ? index : 0))
        gateways.push_back({index, priority, *address});
    };
    // The single-path form. A default route with no gateway, as on a point-to-point link, adds
    // nothing.
    auto oif = attributes.find(RTA_OIF);
    auto gateway = attributes.find(RTA_GATEWAY);
    if (oif != attributes.end() && gateway != attributes.end()) {
      std::uint32_t index = 0;
      if (read_value(oif->second, index)) add(index, gateway->second);
    }
    // A route with several next hops lists them here as records, each a small header followed by
    // its own attributes. Every hop is added with the metric of the whole route.
    if (auto multipath = attributes.find(RTA_MULTIPATH); multipath != attributes.end()) {
      auto data = multipath->second;
      while (data.size() >= sizeof(rtnexthop)) {
        rtnexthop hop{};
        std::memcpy(&hop, data.data(), sizeof hop);
        // A length smaller than the header could stop the walk from advancing and one beyond the
        // data would read past it; either ends the walk and keeps the hops already found.
        if (hop.rtnh_len < sizeof hop || hop.rtnh_len > data.size()) break;
        auto hop_attributes = attributes_of(
            reinterpret_cast<const rtattr*>(data.data() + RTNH_ALIGN(sizeof hop)),
            static_cast<int>(hop.rtnh_len) - static_cast<int>(RTNH_ALIGN(sizeof hop)));
        if (auto g = hop_attributes.find(RTA_GATEWAY); g != hop_attributes.end())
          add(static_cast<std::uint32_t>(hop.rtnh_ifindex), g->second);
        // Records are padded to 4 bytes, but the last may lack its padding, so the step is clamped
        // to what is left.
        data = data.subspan(std::min<std::size_t>(data.size(), RTNH_ALIGN(hop.rtnh_len)));
      }
    }
  });
}

// DNS servers per interface index from systemd-resolved; index 0 holds the
// servers that apply to every link. nullopt when resolved does not answer.
std::optional<std::map<std::uint32_t, std::vector<SocketAddress>>> resolved_dns_servers() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return std::nullopt;
  // In microseconds: a resolver that hangs holds up the call for one second, not for the library's
  // longer default.
  sd_bus_set_method_call_timeout(bus, 1'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<std::map<std::uint32_t, std::vector<SocketAddress>>> servers;
  if (sd_bus_get_property(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                          "org.freedesktop.resolve1.Manager", "DNS", &error, &reply,
                          "a(iiay)") >= 0 &&
      sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
    // Set as soon as the array opens, so an empty list is an answer in its own right and does not
    // send adapters() to the resolver file.
    servers.emplace();
    while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
      std::int32_t index = 0, family = 0;
      const void* data = nullptr;
      std::size_t size = 0;
      // A malformed entry discards the servers read so far, so the caller falls back to the file
      // instead of using part of a list.
      if (sd_bus_message_read(reply, "ii", &index, &family) < 0 ||
          sd_bus_message_read_array(reply, 'y', &data, &size) < 0 ||
          sd_bus_message_exit_container(reply) < 0) {
        servers.reset();
        break;
      }
      // These bytes belong to the reply; address_of() copies them before the reply is released
      // below.
      auto bytes = std::span(static_cast<const std::byte*>(data), size);
      if (auto address = address_of(family, bytes); address && index >= 0)
        (*servers)[static_cast<std::uint32_t>(index)].push_back(*address);
    }
  }
  // The loop leaves by break rather than return, so everything after a successful open passes
  // through this cleanup.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return servers;
}

// The nameserver lines of a resolver configuration file, in order. Only the
// first 64 KiB are read; a line cut there is dropped rather than misread.
std::vector<SocketAddress> resolv_conf_servers(const std::string& path) {
  constexpr std::size_t kLimit = 65536;
  std::vector<SocketAddress> servers;
  // A file that cannot be opened or read gives an empty list, just like one without nameserver
  // lines.
  auto file = open_file_for_reading(path);
  if (!file) return servers;
  auto read = read_to_limit(file->get(), kLimit);
  if (!read) return servers;
  std::string_view content(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
  // With no line break at all, rfind gives npos, npos + 1 is 0, and the whole content is dropped.
  if (read->over_limit) content = content.substr(0, content.rfind('\n') + 1);
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string_view rest = content.substr(0, end);
    // The line is consumed before it is examined, so each `continue` below moves on to the next
    // one.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    constexpr std::string_view kKeyword = "nameserver";
    if (!rest.starts_with(kKeyword)) continue;
    rest.remove_prefix(kKeyword.size());
    // Requires a blank after the keyword, so a line starting with "nameservers" does not match.
    if (rest.empty() || (rest[0] != ' ' && rest[0] != '\t')) continue;
    // When only blanks follow, the search gives npos and the clamp leaves an empty text, which
    // neither parser accepts.
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    std::string text(rest.substr(0, rest.find_first_of(" \t#;")));
    text = text.substr(0, text.find('%'));  // a zone does not change the server
    std::array<std::uint8_t, 16> bytes{};
    // Text that is neither an IPv4 nor an IPv6 address is skipped without ending the scan.
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1)
      servers.push_back(SocketAddress::ipv4({bytes[0], bytes[1], bytes[2], bytes[3]}));
    else if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1)
      servers.push_back(SocketAddress::ipv6(bytes));
  }
  return servers;
}

// Interface names are bytes; valid UTF-8 becomes UTF-16 and every byte of an
// invalid sequence an unpaired surrogate, so such a name is never mistaken
// for a valid one.
std::u16string utf16_name(std::string_view name) {
  std::u16string out;
  for (std::size_t i = 0; i < name.size();) {
    const text::Utf8Step step = text::next_utf8(name.substr(i));
    if (!step.valid) {
      // Byte 0xFF becomes 0xDCFF. Only one byte is consumed, so a valid sequence starting at the
      // next byte is still recognised.
      out += static_cast<char16_t>(0xDC00 | static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    text::append_utf16(out, step.code_point);
    i += step.length;
  }
  return out;
}

class LinuxNetworkInventory final : public NetworkInventory {
 public:
  explicit LinuxNetworkInventory(LinuxNetworkInventoryOptions options)
      : options_(std::move(options)) {}

  // Without the dump flag, and with a full 32-bit destination, the kernel resolves this one
  // address and answers with the route it would use. A refusal arrives as an error and becomes the
  // failure text; a route that names no interface leaves the index at 0.
  Result<std::uint32_t> best_interface(std::array<std::uint8_t, 4> destination) override {
    rtmsg body{};
    body.rtm_family = AF_INET;
    body.rtm_dst_len = 32;
    Request request(RTM_GETROUTE, 0, &body, sizeof body);
    request.add_attribute(RTA_DST, destination.data(), destination.size());
    std::uint32_t index = 0;
    std::size_t budget = kReceiveBufferBytes;
    auto result = exchange(request.bytes(), false, budget, [&](const nlmsghdr& message) {
      rtmsg route{};
      if (message.nlmsg_type != RTM_NEWROUTE || !fixed_header(message, route)) return;
      auto attributes = attributes_after(message, NLMSG_ALIGN(sizeof route));
      if (auto a = attributes.find(RTA_OIF); a != attributes.end()) read_value(a->second, index);
    });
    if (result.outcome != Outcome::kOk)
      return fail(netlink_failure("look up the route", result.error));
    return index;
  }

  Result<std::vector<InterfaceRow>> interface_table() override {
    std::vector<Link> links;
    std::size_t budget = kAdapterInventoryLimitBytes;
    auto result = dump_links(budget, links);
    // Tested first because this outcome has no errno from which a message could be made.
    if (result.outcome == Outcome::kTooLarge)
      return fail("failed to read the interface table: it is too large");
    if (result.outcome != Outcome::kOk)
      return fail(netlink_failure("read the interface table", result.error));
    std::vector<InterfaceRow> rows;
    rows.reserve(links.size());
    for (const auto& link : links)
      rows.push_back({link.index, link.status, link.rx_bytes, link.tx_bytes});
    return rows;
  }

  Result<std::vector<Adapter>, AdapterInventoryFailure> adapters() override {
    std::size_t budget = kAdapterInventoryLimitBytes;
    std::vector<Link> links;
    std::map<std::uint32_t, std::vector<AdapterPrefix>> prefixes;
    std::vector<Gateway> gateways;
    // Run in this order against the same budget, stopping at the first failure, so the limit
    // applies to the inventory as a whole and a partial one is never returned.
    const std::function<Exchange()> dumps[] = {
        [&] { return dump_links(budget, links); },
        [&] { return dump_prefixes(budget, prefixes); },
        [&] { return dump_gateways(budget, gateways); },
    };
    for (const auto& dump : dumps) {
      auto result = dump();
      if (result.outcome == Outcome::kTooLarge) return fail(AdapterInventoryFailure::kSizing);
      if (result.outcome != Outcome::kOk) return fail(AdapterInventoryFailure::kQuery);
    }
    // Sorting once here puts each adapter's gateways in order of metric, since the loop below
    // picks them in sequence. Being stable, it keeps the kernel's order among equal metrics.
    std::ranges::stable_sort(gateways, {}, &Gateway::priority);

    std::optional<std::map<std::uint32_t, std::vector<SocketAddress>>> resolved;
    if (options_.ask_resolved) resolved = resolved_dns_servers();
    std::vector<SocketAddress> everywhere;
    if (resolved) {
      // The index operator creates an empty list when no server applies to every link.
      everywhere = (*resolved)[0];
    } else {
      everywhere = resolv_conf_servers(options_.resolv_conf_path);
    }

    std::vector<Adapter> adapters;
    adapters.reserve(links.size());
    for (const auto& link : links) {
      Adapter adapter;
      adapter.if_index = link.index;
      adapter.ipv6_if_index = link.ipv6_enabled ? link.index : 0;
      adapter.oper_status = link.status;
      adapter.friendly_name = utf16_name(link.name);
      for (const auto& gateway : gateways)
        if (gateway.index == link.index) adapter.gateways.emplace_back(gateway.address);
      // A link's own servers come first and the general ones after them. Index 0 is excluded
      // because its list is already `everywhere` and would be added twice.
      if (resolved)
        if (auto own = resolved->find(link.index); own != resolved->end() && link.index != 0)
          adapter.dns_servers.assign(own->second.begin(), own->second.end());
      adapter.dns_servers.insert(adapter.dns_servers.end(), everywhere.begin(), everywhere.end());
      // Moving is possible because each link takes its list once; a link without addresses gets an
      // empty one.
      adapter.prefixes = std::move(prefixes[link.index]);
      adapters.push_back(std::move(adapter));
    }
    return adapters;
  }

 private:
  LinuxNetworkInventoryOptions options_;
};

}  // namespace

// No socket or bus connection is opened until a method is called.
std::unique_ptr<NetworkInventory> make_linux_network_inventory(
    LinuxNetworkInventoryOptions options) {
  return std::make_unique<LinuxNetworkInventory>(std::move(options));
}

}  // namespace tessaryn::platform
