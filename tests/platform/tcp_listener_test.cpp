/*
 * Checks the TCP listener queries and process liveness against real sockets and child processes of
 * the test itself. Listeners are opened through listen_on, port_of reads back the port the kernel
 * chose, and the resulting endpoint goes to the function under test. The ownership test needs a
 * forked child that reports over a pipe once it has tried to listen, so its steps must keep their
 * order.
 */
#include "platform/tcp_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/process_liveness.h"
#include "platform/unique_fd.h"
#include "test_processes.h"

namespace tessaryn::platform {
namespace {

using ::tessaryn::testing::free_port;

using namespace std::chrono_literals;

// The defaults give an IPv4 listener on 127.0.0.1. v6_only is read only when ipv6 is set.
struct ListenOptions {
  bool ipv6 = false;
  bool any = false;  // the family's wildcard address
  bool v6_only = false;
  bool reuse_port = false;
};

// A listening socket of this process; port 0 picks a free one.
UniqueFd listen_on(std::uint16_t port, ListenOptions options = {}) {
  UniqueFd fd(::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // Sharing must be chosen before bind, and by both sockets: a second bind to the port fails if
  // the first listener did not ask for it too.
  if (options.reuse_port) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const int v6_only = options.v6_only ? 1 : 0;
  // Set to 0 as well as to 1, because the default is a system setting and the dual-stack case
  // depends on 0.
  if (options.ipv6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
  int bound;
  if (options.ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = options.any ? in6addr_any : in6addr_loopback;
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(options.any ? INADDR_ANY : INADDR_LOOPBACK);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // A failed socket call also ends here, since bind refuses descriptor -1. Callers therefore test
  // the result before using it.
  if (bound < 0 || ::listen(fd.get(), 4) < 0) return UniqueFd();
  return fd;
}

std::uint16_t port_of(const UniqueFd& fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);  // same offset in both families
}

IpEndpoint loopback4(std::uint16_t port) { return *ip_endpoint("127.0.0.1", port); }

TEST(IpEndpointTest, ReadsAddressLiteralsOnly) {
  struct Case {
    const char* host;
    std::optional<bool> ipv6;  // none: refused
  };
  const Case cases[] = {
      {"127.0.0.1", false}, {"::1", true},      {"0:0:0:0:0:0:0:1", true},
      {"localhost", {}},    {"[::1]", {}},      {"127.0.0.1:80", {}},
      {"127.1", {}},        {"fe80::1%lo", {}}, {"", {}},
      {" 127.0.0.1", {}},   {"127.0.0.1 ", {}},
  };
  for (const Case& c : cases) {
    auto endpoint = ip_endpoint(c.host, 1080);
    ASSERT_EQ(endpoint.has_value(), c.ipv6.has_value()) << c.host;
    // The assertion above made both sides agree, so past this point the endpoint and the expected
    // family both have a value.
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->ipv6, *c.ipv6) << c.host;
    EXPECT_EQ(endpoint->port, 1080);
  }
  // The length 10 takes in the NUL after the nine characters of the address. A reader that stops
  // at the NUL would wrongly accept it.
  EXPECT_FALSE(ip_endpoint(std::string_view("127.0.0.1\0", 10), 1));
  EXPECT_EQ(endpoint_text(*ip_endpoint("::1", 9)), "[::1]:9");
  EXPECT_EQ(endpoint_text(loopback4(31884)), "127.0.0.1:31884");
}

TEST(TcpConnectsTest, AnswersWhetherSomethingListens) {
  UniqueFd listener = listen_on(0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = port_of(listener);
  EXPECT_TRUE(tcp_connects(loopback4(port), 100ms));
  // The port was read before this, as a closed socket can no longer tell it.
  listener.reset();
  EXPECT_FALSE(tcp_connects(loopback4(port), 100ms));
}

TEST(TcpListenerHeldByTest, OnlyListenersOfTheProcessCount) {
  const pid_t self = ::getpid();
  const std::uint16_t port = free_port();
  EXPECT_EQ(tcp_listener_held_by(loopback4(port), self), false) << "nothing listens";

  UniqueFd own = listen_on(port, {.reuse_port = true});
  ASSERT_TRUE(own);
  EXPECT_EQ(tcp_listener_held_by(loopback4(port), self), true);
  EXPECT_EQ(tcp_listener_held_by(*ip_endpoint("::1", port), self), false) << "other family";

  // A second listener on the same address in another process: connections may
  // go to either, so the address is no longer ours alone.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit and never returns into the test framework, which would
  // otherwise run on in two processes.
  if (child == 0) {
    ::close(own.release());  // inherited: the child holds only its own listener
    UniqueFd foreign = listen_on(port, {.reuse_port = true});
    const char byte = foreign ? 1 : 0;
    (void)::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried to listen, so the checks below cannot run ahead of it. The
  // byte is 1 if its listener is open and 0 if not.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(tcp_listener_held_by(loopback4(port), self), false);
  EXPECT_EQ(tcp_listener_held_by(loopback4(port), child), false);
  own.reset();
  EXPECT_EQ(tcp_listener_held_by(loopback4(port), child), true);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(TcpListenerHeldByTest, WildcardListenersCoverTheLoopbackAddress) {
  const pid_t self = ::getpid();
  {
    UniqueFd any4 = listen_on(0, {.any = true});
    ASSERT_TRUE(any4);
    EXPECT_EQ(tcp_listener_held_by(loopback4(port_of(any4)), self), true);
  }
  {
    // With v6_only off, the IPv6 wildcard socket takes IPv4 connections too, so both loopback
    // addresses count as held.
    UniqueFd dual = listen_on(0, {.ipv6 = true, .any = true});
    ASSERT_TRUE(dual);
    EXPECT_EQ(tcp_listener_held_by(loopback4(port_of(dual)), self), true);
    EXPECT_EQ(tcp_listener_held_by(*ip_endpoint("::1", port_of(dual)), self), true);
  }
  {
    UniqueFd v6_only = listen_on(0, {.ipv6 = true, .any = true, .v6_only = true});
    ASSERT_TRUE(v6_only);
    EXPECT_EQ(tcp_listener_held_by(loopback4(port_of(v6_only)), self), false);
  }
}

TEST(ProcessLivenessTest, TellsRunningFromEnded) {
  EXPECT_EQ(process_liveness(static_cast<std::uint64_t>(::getpid())), ProcessLiveness::running);
  EXPECT_EQ(process_liveness(0), ProcessLiveness::ended);
  // This is 2^32 - 1, which would become -1 if narrowed to a signed 32-bit process id.
  EXPECT_EQ(process_liveness(4294967295u), ProcessLiveness::ended);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Ended but not yet reaped, then gone altogether.
  for (int i = 0;
       i < 200 && process_liveness(static_cast<std::uint64_t>(child)) == ProcessLiveness::running;
       ++i)
    ::usleep(5000);
  // The loop above waits at most about one second, 200 times 5 ms. The child is still a zombie
  // here, as waitpid comes later.
  EXPECT_EQ(process_liveness(static_cast<std::uint64_t>(child)), ProcessLiveness::ended);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(process_liveness(static_cast<std::uint64_t>(child)), ProcessLiveness::ended);
}

}  // namespace
}  // namespace tessaryn::platform
