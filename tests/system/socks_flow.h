#pragma once

// Traffic through a SOCKS5 listener for system tests: a loopback echo server
// and a SOCKS5 client with username and password authentication.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "child_process.h"
#include "platform/unique_fd.h"

namespace tessaryn::testing {

using platform::UniqueFd;

inline UniqueFd loopback_socket(std::uint16_t port, bool listen) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto* raw = reinterpret_cast<sockaddr*>(&address);
  const bool done = listen
                        ? ::bind(fd.get(), raw, sizeof address) == 0 && ::listen(fd.get(), 8) == 0
                        : ::connect(fd.get(), raw, sizeof address) == 0;
  if (!done) return {};
  timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

inline std::string exchange(int fd, const std::string& request, std::size_t answer_size) {
  if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size()))
    return "send failed";
  std::string answer(answer_size, '\0');
  std::size_t got = 0;
  while (got < answer_size) {
    const ssize_t n = ::recv(fd, answer.data() + got, answer_size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  answer.resize(got);
  return answer;
}

// Echoes every connection until its peer closes it.
// The SOCKS port of the tunnel client's ready line, "Caskline SOCKS5 ready
// on 127.0.0.1:PORT" and a line break, as its whole output; 0 while the
// output is not (yet) that.
inline std::uint16_t caskline_ready_port(const std::string& out) {
  const std::string prefix = "Caskline SOCKS5 ready on 127.0.0.1:";
  if (!out.starts_with(prefix) || !out.ends_with("\n")) return 0;
  const std::string digits = out.substr(prefix.size(), out.size() - prefix.size() - 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(digits));
}

class EchoServer {
 public:
  EchoServer() : port_(free_port()), listener_(loopback_socket(port_, true)) {
    thread_ = std::thread([this] {
      for (;;) {
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (stopping_) return;
        if (!connection) continue;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;)
          ::send(connection.get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    });
  }
  ~EchoServer() {
    stopping_ = true;
    UniqueFd wake = loopback_socket(port_, false);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A SOCKS5 connection that has authenticated with username and password
// (and sent nothing more), or a CONNECT through it to 127.0.0.1:port; the
// socket, or the step that failed.
struct SocksFlow {
  UniqueFd socket;
  std::string failure;
};
inline SocksFlow socks5_authenticate(std::uint16_t socks_port, const std::string& user,
                                     const std::string& password) {
  SocksFlow flow{loopback_socket(socks_port, false), {}};
  if (!flow.socket) return {{}, "no listener"};
  if (exchange(flow.socket.get(), std::string("\x05\x01\x02", 3), 2) != std::string("\x05\x02", 2))
    return {{}, "method refused"};
  const std::string auth =
      std::string(1, '\x01') + char(user.size()) + user + char(password.size()) + password;
  if (exchange(flow.socket.get(), auth, 2) != std::string("\x01\x00", 2))
    return {{}, "authentication refused"};
  return flow;
}
inline SocksFlow socks5_connect(std::uint16_t socks_port, const std::string& user,
                                const std::string& password, std::uint16_t port) {
  SocksFlow flow = socks5_authenticate(socks_port, user, password);
  if (!flow.socket) return flow;
  const std::string connect =
      std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 0xff);
  const std::string reply = exchange(flow.socket.get(), connect, 10);
  if (reply.size() != 10 || reply[1] != 0) return {{}, "connect refused"};
  return flow;
}

}  // namespace tessaryn::testing
