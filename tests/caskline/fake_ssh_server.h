#pragma once

// A small SSH server on loopback, built on libssh's server side, for what a
// real sshd cannot be made to do: password and key logins without system
// accounts, partial-success authentication, channel opens that are never
// answered.
// One connection at a time, served on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessaryn::caskline::testing {

class FakeSshServer {
 public:
  enum class PasswordAnswer { kAccept, kRefuse, kPartial };

  struct Behaviour {
    std::string user = "u";
    std::string password = "pw";
    PasswordAnswer wrong_password = PasswordAnswer::kRefuse;
    PasswordAnswer right_password = PasswordAnswer::kAccept;
    // A public key file: key logins of `user` with its key are accepted.
    std::filesystem::path authorized_key;
    bool answer_channel_opens = false;  // false: never answered
    // With answered opens: bytes sent on each opened channel, as fast as
    // the window allows, before end of stream and close.
    std::size_t bytes_per_channel = 0;
    // With bulk data: after this many bytes the server stops sending until
    // the client has read what is on its way (or 3 s pass), so the window it
    // then sees is the one the client keeps open, whatever the machine's load.
    std::size_t settle_window_after = 0;
    // After a successful login: a channel the server opens itself (a
    // forwarded connection nobody asked for).
    bool open_channel_after_login = false;
  };
  enum class ServerOpen { kNotTried, kRefused, kAccepted, kUnanswered };

  explicit FakeSshServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    if (!behaviour_.authorized_key.empty()) {
      ssh_pki_import_pubkey_file(behaviour_.authorized_key.c_str(), &authorized_key_);
    }
    ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &host_key_);
    bind_ = ssh_bind_new();
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, host_key_);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeSshServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    drop_connection();
    thread_.join();
    ::close(listen_fd_);
    ssh_bind_free(bind_);  // owns the imported host key
    ssh_key_free(authorized_key_);
  }

  std::uint16_t port() const { return port_; }

  int channel_opens() const { return channel_opens_.load(); }
  int auth_attempts() const { return auth_attempts_.load(); }
  // The largest window the client had granted when the server sent data.
  std::uint32_t largest_window() const { return largest_window_.load(); }
  ServerOpen server_open() const { return server_open_.load(); }
  std::size_t bytes_sent() const { return bytes_sent_.load(); }

  // Ends the current connection as a crashed server would: no goodbye.
  void drop_connection() {
    const int fd = connection_fd_.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void send_bulk(ssh_channel channel) {
    // The client may hold its window shut for a while; not for good.
    bound_waits(ssh_channel_get_session(channel), 60);
    std::string chunk(32768, 'x');
    std::size_t left = behaviour_.bytes_per_channel;
    bool settled = behaviour_.settle_window_after == 0;
    while (left > 0) {
      if (!settled && bytes_sent_ >= behaviour_.settle_window_after) {
        settled = true;
        // Polling reads the client's window adjustments.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (ssh_channel_window_size(channel) < 1900000 && std::chrono::steady_clock::now() < until &&
               ssh_channel_poll_timeout(channel, 50, 0) >= 0) {
        }
      }
      const std::uint32_t window = ssh_channel_window_size(channel);
      if (window > largest_window_) largest_window_ = window;
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(left, chunk.size()));
      if (ssh_channel_write(channel, chunk.data(), n) != static_cast<int>(n)) break;
      left -= n;
      bytes_sent_ += n;
    }
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
  }

  void open_server_channel(ssh_session session) {
    // An open the client never answers is given up after a while.
    const long timeout_seconds = 3;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout_seconds);
    ssh_channel channel = ssh_channel_new(session);
    const int rc = ssh_channel_open_reverse_forward(channel, "127.0.0.1", 8080, "127.0.0.1", 50000);
    server_open_ = rc == SSH_OK      ? ServerOpen::kAccepted
                   : rc == SSH_ERROR ? ServerOpen::kRefused
                                     : ServerOpen::kUnanswered;
    ssh_channel_free(channel);
  }

  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connection_fd_ = fd;
      // A connection accepted while the destructor ran may have been stored
      // after its drop_connection looked: end it here, or the serve below
      // waits on it for good and the destructor's join with it.
      if (stopping_) drop_connection();
      ssh_session session = ssh_new();
      if (ssh_bind_accept_fd(bind_, session, fd) == SSH_OK && ssh_handle_key_exchange(session) == SSH_OK) {
        serve_messages(session);
      }
      ssh_disconnect(session);
      ssh_free(session);
    }
  }

  // Accepts the authorized key of the configured user: a key offered
  // without a signature is only probed, a signed one logs in (libssh has
  // checked the signature by then). False: not answered.
  bool answer_key_login(ssh_message message) const {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (authorized_key_ == nullptr || behaviour_.user != ssh_message_auth_user(message) ||
        ssh_key_cmp(ssh_message_auth_pubkey(message), authorized_key_, SSH_KEY_CMP_PUBLIC) != 0)
      return false;
    switch (ssh_message_auth_publickey_state(message)) {
      case SSH_PUBLICKEY_STATE_NONE:
        return ssh_message_auth_reply_pk_ok_simple(message) == SSH_OK;
      case SSH_PUBLICKEY_STATE_VALID:
        return ssh_message_auth_reply_success(message, 0) == SSH_OK;
      default:
        return false;
    }
#pragma GCC diagnostic pop
  }

  // libssh can close a session's socket after a failed write without
  // marking the session ended; a blocking call then polls no descriptor for
  // good. Bounded waits let the server notice the socket has gone.
  static void bound_waits(ssh_session session, long seconds) {
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds);
  }
  static bool socket_gone(ssh_session session) {
    return ssh_get_fd(session) == SSH_INVALID_SOCKET ||
           (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  void serve_messages(ssh_session session) {
    for (;;) {
      bound_waits(session, 1);
      ssh_message message = ssh_message_get(session);
      if (message == nullptr) {
        if (stopping_ || socket_gone(session)) return;
        continue;  // nothing came within the wait
      }
      bool replied = false;
      const int type = ssh_message_type(message);
      const int subtype = ssh_message_subtype(message);
      if (type == SSH_REQUEST_AUTH &&
          (subtype == SSH_AUTH_METHOD_PASSWORD || subtype == SSH_AUTH_METHOD_PUBLICKEY)) {
        ++auth_attempts_;
      }
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
        // The message API is the simple way to serve passwords; libssh marks
        // it deprecated in favour of server callbacks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const bool right = behaviour_.user == ssh_message_auth_user(message) &&
                           behaviour_.password == ssh_message_auth_password(message);
#pragma GCC diagnostic pop
        const PasswordAnswer answer = right ? behaviour_.right_password : behaviour_.wrong_password;
        if (answer != PasswordAnswer::kRefuse) {
          ssh_message_auth_reply_success(message, answer == PasswordAnswer::kPartial ? 1 : 0);
          replied = true;
          if (answer == PasswordAnswer::kAccept && behaviour_.open_channel_after_login) {
            ssh_message_free(message);
            open_server_channel(session);
            continue;
          }
        }
      } else if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PUBLICKEY) {
        replied = answer_key_login(message);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_DIRECT_TCPIP) {
        ++channel_opens_;
        if (!behaviour_.answer_channel_opens) {
          ssh_message_free(message);
          continue;
        }
        if (ssh_channel channel = ssh_message_channel_request_open_reply_accept(message)) {
          ssh_message_free(message);
          send_bulk(channel);
          continue;
        }
      }
      if (!replied) {
        if (type == SSH_REQUEST_AUTH) {
          ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
        }
        ssh_message_reply_default(message);
      }
      ssh_message_free(message);
    }
  }

  Behaviour behaviour_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  ssh_key host_key_ = nullptr;
  ssh_key authorized_key_ = nullptr;
  ssh_bind bind_ = nullptr;
  std::atomic<int> connection_fd_{-1};
  std::atomic<int> channel_opens_{0};
  std::atomic<int> auth_attempts_{0};
  std::atomic<std::uint32_t> largest_window_{0};
  std::atomic<std::size_t> bytes_sent_{0};
  std::atomic<ServerOpen> server_open_{ServerOpen::kNotTried};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A TCP relay in front of a server that can freeze: from then on nothing
// passes in either direction while both connections stay open, as with a
// server that hangs.
class FreezableRelay {
 public:
  explicit FreezableRelay(std::uint16_t target) : target_(target) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      client_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client_ < 0) return;
      server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(target_);
      if (::connect(server_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
      up_ = std::thread([this] { copy(client_, server_); });
      down_ = std::thread([this] { copy(server_, client_); });
    });
  }
  ~FreezableRelay() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    if (server_ >= 0) ::shutdown(server_, SHUT_RDWR);
    if (up_.joinable()) up_.join();
    if (down_.joinable()) down_.join();
    for (const int fd : {listen_fd_, client_, server_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }

 private:
  void copy(int from, int to) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      while (frozen_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (stopping_ || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1, client_ = -1, server_ = -1;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_, up_, down_;
};

}  // namespace tessaryn::caskline::testing
