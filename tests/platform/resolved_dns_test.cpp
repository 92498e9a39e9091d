// DNS servers from systemd-resolved, with a real D-Bus daemon on a private
// socket standing in for the system bus and a small resolve1 double that
// answers the Manager's DNS property. The loopback link (index 1) is the one
// every network namespace has.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/network_inventory.h"
#include "private_system_bus.h"
#include "temporary_folder.h"

extern char** environ;

namespace tessaryn::platform {
namespace {

struct Server {
  std::int32_t index;
  std::int32_t family;
  std::vector<std::uint8_t> bytes;
};

const std::vector<Server> kServers = {
    {1, AF_INET, {192, 0, 2, 53}},
    {999, AF_INET, {203, 0, 113, 9}},  // another link's
    {0, AF_INET, {198, 51, 100, 1}},   // global
    {1, AF_INET6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}},
    {1, 99, {1, 2, 3}},  // an unknown family is dropped
};

int get_dns(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
            sd_bus_error*) {
  int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
  for (const auto& server : kServers) {
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", server.index, server.family);
    if (r >= 0)
      r = sd_bus_message_append_array(reply, 'y', server.bytes.data(), server.bytes.size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("DNS", "a(iiay)", get_dns, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

class ResolvedDnsTest : public testing::PrivateSystemBusTest {
 protected:
  // The resolve1 double on the private bus, answering until the test ends.
  void serve_resolved() {
    serve([](sd_bus* bus) {
      return sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1",
                                      "org.freedesktop.resolve1.Manager", kManager, nullptr) >= 0 &&
             sd_bus_request_name(bus, "org.freedesktop.resolve1", 0) >= 0;
    });
  }

  std::vector<SocketAddressEntry> loopback_dns(const std::string& resolv_conf) {
    auto inventory = make_linux_network_inventory({.resolv_conf_path = resolv_conf});
    auto adapters = inventory->adapters();
    EXPECT_TRUE(adapters);
    if (!adapters) return {};
    for (const auto& adapter : *adapters)
      if (adapter.if_index == 1) return adapter.dns_servers;
    ADD_FAILURE() << "no loopback adapter";
    return {};
  }
};

TEST_F(ResolvedDnsTest, TheLinksServersThenTheGlobalOnes) {
  serve_resolved();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  const auto resolv_conf = folder_.path() / "resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 192.0.2.99\n";

  const std::vector<SocketAddressEntry> expected = {
      SocketAddress::ipv4({192, 0, 2, 53}),
      SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53}),
      SocketAddress::ipv4({198, 51, 100, 1}),
  };
  EXPECT_EQ(loopback_dns(resolv_conf), expected);
}

TEST_F(ResolvedDnsTest, ResolverConfigurationWhenResolvedDoesNotAnswer) {
  // A bus without resolve1 on it.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  const auto resolv_conf = folder_.path() / "resolv.conf";
  std::ofstream(resolv_conf) << "; comment\n"
                                "nameserver\t192.0.2.99 # trailing\n"
                                "nameservers 192.0.2.1\n"
                                " nameserver 192.0.2.2\n"
                                "nameserver fe80::1%lo\n";
  auto servers = loopback_dns(resolv_conf);
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], SocketAddress::ipv4({192, 0, 2, 99}));
  EXPECT_EQ(servers[1]->family, kFamilyIpv6);
  EXPECT_EQ(servers[1]->bytes[0], 0xfe);
  EXPECT_EQ(servers[1]->bytes[15], 0x01);
}

// The resolver configuration is read through a descriptor that a program
// started meanwhile by another thread does not inherit. A FIFO holds the read
// open long enough to look at the descriptor's flags.
TEST(ResolverConfigurationTest, ReadThroughADescriptorClosedAtExec) {
  testing::TemporaryFolder folder;
  const auto fifo = folder.path() / "resolv.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<std::vector<Adapter>, AdapterInventoryFailure> adapters =
      fail(AdapterInventoryFailure::kQuery);
  std::thread reader([&] {
    adapters =
        make_linux_network_inventory({.ask_resolved = false, .resolv_conf_path = fifo.string()})
            ->adapters();
  });
  // Opening the writing end waits for the reader's open.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);

  // The reader's descriptor appears a moment after the writer's open returns.
  std::optional<bool> close_on_exec;
  for (int attempt = 0; attempt < 2000 && !close_on_exec; ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(entry.path(), error);
      if (error || target != fifo || entry.path().filename() == std::to_string(writer)) continue;
      std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
      for (std::string line; std::getline(info, line);)
        if (line.starts_with("flags:"))
          close_on_exec = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
    }
  }
  const std::string text = "nameserver 192.0.2.7\n";
  EXPECT_EQ(::write(writer, text.data(), text.size()), ssize_t(text.size()));
  ::close(writer);
  reader.join();

  ASSERT_TRUE(close_on_exec.has_value()) << "the reader's descriptor was not found";
  EXPECT_TRUE(*close_on_exec);
  ASSERT_TRUE(adapters);
  ASSERT_FALSE(adapters->empty());
  EXPECT_EQ(adapters->front().dns_servers,
            std::vector<SocketAddressEntry>{SocketAddress::ipv4({192, 0, 2, 7})});
}

// Only the first 64 KiB of the resolver configuration count; the line that
// straddles the end is dropped, not read as the shorter address it starts with.
TEST(ResolverConfigurationTest, ALineCutAtTheLimitIsDropped) {
  testing::TemporaryFolder folder;
  const auto resolv_conf = folder.path() / "resolv.conf";
  const std::string first = "nameserver 192.0.2.3\n";
  const std::string cut = "nameserver 192.0.2.12\n";  // 65536 ends after "192.0.2.1"
  std::string padding(65536 - first.size() - 20, 'x');
  padding.front() = '#';
  padding.back() = '\n';
  std::ofstream(resolv_conf) << first << padding << cut;
  auto adapters =
      make_linux_network_inventory({.ask_resolved = false, .resolv_conf_path = resolv_conf})
          ->adapters();
  ASSERT_TRUE(adapters);
  ASSERT_FALSE(adapters->empty());
  EXPECT_EQ(adapters->front().dns_servers,
            std::vector<SocketAddressEntry>{SocketAddress::ipv4({192, 0, 2, 3})});
}

}  // namespace
}  // namespace tessaryn::platform
