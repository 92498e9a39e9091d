// The Linux inventory against the real kernel, inside a private network
// namespace that the test thread makes for itself: a veth link with
// documentation-range addresses and default routes. Traffic stays in that
// namespace. Needs the right to make namespaces (root); skipped otherwise.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/system_error.h"
#include "platform/network_inventory.h"
#include "runtime/network_context.h"
#include "runtime/traffic_meter.h"

namespace tessaryn::runtime {
namespace {

// Runs `body` on a thread of its own in a fresh network namespace; the reason
// it could not be made otherwise. Children of that thread (the ip commands)
// share its namespace.
std::string in_private_namespace(const std::function<void()>& body) {
  std::string reason;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = "cannot make a network namespace: " + last_os_error_text();
      return;
    }
    body();
  });
  thread.join();
  return reason;
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// `name` (tsn0 unless given) with its peer tsn1, both up; addresses and
// routes on `name` only.
std::string make_link(const std::string& name = "tsn0") {
  if (!run("ip -V")) return "the ip command (iproute2) is not installed";
  if (!run(fmt::format("ip link add '{}' type veth peer name tsn1", name)))
    return "cannot create a veth link in the namespace";
  const std::string commands[] = {
      "ip link set tsn1 up",
      fmt::format("ip link set '{}' up", name),
      fmt::format("ip addr add 192.0.2.10/24 dev '{}'", name),
      fmt::format("ip -6 addr add 2001:db8:1::10/64 dev '{}' nodad", name),
      fmt::format("ip route add default via 192.0.2.1 dev '{}'", name),
      fmt::format("ip -6 route add default via 2001:db8:1::1 dev '{}'", name),
      // The gateway answers without a neighbour exchange, so datagrams leave at once.
      fmt::format("ip neigh add 192.0.2.1 lladdr 02:00:00:00:00:01 dev '{}' nud permanent", name),
  };
  for (const auto& command : commands)
    if (!run(command)) return fmt::format("\"{}\" failed", command);
  return "";
}

class TemporaryResolvConf {
 public:
  TemporaryResolvConf() {
    std::ofstream(path_) << "# test resolver\n"
                            "search example.test\n"
                            "nameserver 192.0.2.53\n"
                            "nameserver 2001:db8:1::53%tsn0\n"
                            "nameserver 192.0.2.53\n"
                            "nameserver not-an-address\n";
  }
  ~TemporaryResolvConf() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_ = fmt::format("{}/tessaryn-resolv-{}.conf", ::testing::TempDir(), ::getpid());
};

std::unique_ptr<platform::NetworkInventory> inventory(const TemporaryResolvConf& conf) {
  return platform::make_linux_network_inventory(
      {.ask_resolved = false, .resolv_conf_path = conf.path()});
}

void send_datagrams(int count, std::size_t size) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  ::inet_pton(AF_INET, "198.51.100.7", &target.sin_addr);
  std::string payload(size, 'x');
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
                       sizeof target),
              static_cast<ssize_t>(size))
        << last_os_error_text();
  ::close(fd);
}

TEST(NetworkNamespace, ContextFromTheKernel) {
  TemporaryResolvConf conf;
  std::string skip;
  auto reason = in_private_namespace([&] {
    if ((skip = make_link()) != "") return;
    auto context = collect_network_context(*inventory(conf));
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->interface_index, ::if_nametoindex("tsn0"));
    EXPECT_EQ(context->interface_name, "tsn0");
    EXPECT_EQ(context->default_gateway, "192.0.2.1");  // metric 0 before IPv6's 1024
    EXPECT_EQ(context->system_dns,
              (std::vector<std::string>{"udp://192.0.2.53", "udp://[2001:db8:1::53]"}));
    ASSERT_FALSE(context->on_link_prefixes.empty());
    EXPECT_EQ(context->on_link_prefixes.front(), "192.0.2.0/24");
    EXPECT_NE(std::ranges::find(context->on_link_prefixes, "2001:db8:1::/64"),
              context->on_link_prefixes.end());
    EXPECT_TRUE(context->capture_ipv6);
    EXPECT_EQ(context->local_proxy_port, 31884);

    // Without IPv6 on the link the adapter has no IPv6 side.
    ASSERT_TRUE(run("{ echo 1 > /proc/sys/net/ipv6/conf/tsn0/disable_ipv6; }"));
    context = collect_network_context(*inventory(conf));
    ASSERT_TRUE(context) << context.error();
    EXPECT_FALSE(context->capture_ipv6);

    ASSERT_TRUE(run("ip link set tsn0 down"));
    EXPECT_EQ(collect_network_context(*inventory(conf)).error(),
              "default network interface is unavailable");
  });
  if (!reason.empty() || !skip.empty()) GTEST_SKIP() << reason << skip;
}

// Interface names are bytes on Linux: UTF-8 ones pass as they are, others
// are invalid names rather than mangled ones.
TEST(NetworkNamespace, InterfaceNameEncoding) {
  TemporaryResolvConf conf;
  struct Case {
    std::string name;
    std::optional<std::string> expected;  // nullopt: the name is invalid
  };
  const Case cases[] = {
      {"tsn\xc3\xa9", "tsn\xc3\xa9"},
      {"tsn\xff", std::nullopt},
      {"tsn\xc3", std::nullopt},
      {"tsn\xed\xb0\x80", std::nullopt},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    std::string skip;
    auto reason = in_private_namespace([&] {
      if ((skip = make_link(c.name)) != "") return;
      auto context = collect_network_context(*inventory(conf));
      if (c.expected) {
        ASSERT_TRUE(context) << context.error();
        EXPECT_EQ(context->interface_name, *c.expected);
      } else {
        ASSERT_FALSE(context);
        EXPECT_EQ(context.error(), "network interface name is invalid");
      }
    });
    if (!reason.empty() || !skip.empty()) GTEST_SKIP() << reason << skip;
  }
}

TEST(NetworkNamespace, NoDefaultRoute) {
  TemporaryResolvConf conf;
  auto reason = in_private_namespace([&] {
    auto context = collect_network_context(*inventory(conf));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(), "default network interface is unavailable");
    InterfaceTrafficMeter meter(inventory(conf));
    EXPECT_EQ(meter.begin(), (TrafficCounters{0, 0, false}));
  });
  if (!reason.empty()) GTEST_SKIP() << reason;
}

TEST(NetworkNamespace, MeterCountsTheLinkOctets) {
  TemporaryResolvConf conf;
  std::string skip;
  auto reason = in_private_namespace([&] {
    if ((skip = make_link()) != "") return;
    InterfaceTrafficMeter meter(inventory(conf));
    EXPECT_EQ(meter.begin(), (TrafficCounters{0, 0, true}));
    send_datagrams(10, 1000);
    auto counters = meter.sample();
    EXPECT_TRUE(counters.traffic_available);
    // Each datagram leaves with its UDP, IP and Ethernet headers; unrelated
    // frames (IPv6 neighbour discovery) may add a little.
    EXPECT_GE(counters.tx_bytes, 10u * 1042);
    EXPECT_LT(counters.tx_bytes, 10u * 1042 + 4096);

    ASSERT_TRUE(run("ip link set tsn0 down"));
    auto down = meter.sample();
    EXPECT_FALSE(down.traffic_available);
    EXPECT_GE(down.tx_bytes, counters.tx_bytes);

    ASSERT_TRUE(run("ip link del tsn0"));  // gone: the last counts stay
    EXPECT_EQ(meter.finish(), (TrafficCounters{down.rx_bytes, down.tx_bytes, false}));
  });
  if (!reason.empty() || !skip.empty()) GTEST_SKIP() << reason << skip;
}

}  // namespace
}  // namespace tessaryn::runtime
