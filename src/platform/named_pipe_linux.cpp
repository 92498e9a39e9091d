#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"
#include "platform/socket_io.h"
#include "platform/unique_fd.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tessaryn::platform {

std::string PipeError::text() const { return detail.empty() ? os_error_text(os_error) : detail; }

namespace {

constexpr mode_t kPipeFolderMode = 0755;
constexpr mode_t kPipeSocketMode = 0666;
constexpr int kListenBacklog = 64;
constexpr std::size_t kFrameHeaderSize = 4;

PipeError last_error(bool retryable = false) { return PipeError(errno, {}, retryable); }

bool valid_pipe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && name.size() < 80;
}

class UnixPipeConnection final : public PipeConnection {
 public:
  UnixPipeConnection(UniqueFd socket, ClientIdentity peer, UniqueFd peer_handle)
      : socket_(std::move(socket)), peer_(peer), peer_handle_(std::move(peer_handle)) {
    peer_.process_handle = peer_handle_.get();
    peer_.connection = socket_.get();
  }

  Result<MessageChunk, PipeError> read(std::span<std::byte> buffer) override {
    if (!in_message_) {
      std::array<std::byte, kFrameHeaderSize> header;
      TRY(receive_exactly(header));
      remaining_ = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 |
                   std::uint32_t(header[2]) << 16 | std::uint32_t(header[3]) << 24;
      in_message_ = true;
    }
    std::size_t take = std::min<std::size_t>(remaining_, buffer.size());
    TRY(receive_exactly(buffer.first(take)));
    remaining_ -= take;
    in_message_ = remaining_ != 0;
    return MessageChunk{take, in_message_};
  }

  Result<void, PipeError> write_message(std::span<const std::byte> message) override {
    if (message.size() > UINT32_MAX) return fail(PipeError(EMSGSIZE));
    auto length = std::uint32_t(message.size());
    std::array<std::byte, kFrameHeaderSize> header{std::byte(length), std::byte(length >> 8),
                                                   std::byte(length >> 16),
                                                   std::byte(length >> 24)};
    return send_frame(header, message);
  }

  // Nothing to wait for: an AF_UNIX stream keeps the bytes written so far
  // readable by the peer after this end closes (it reads what is queued
  // before it sees the end), so a reply is safe once the send has returned.
  // A Windows pipe needs the flush because its disconnect discards unread
  // data; here waiting would only let a client that never reads hold the
  // turn.
  Result<void, PipeError> flush() override {
    if (cancelled_.load()) return fail(PipeError(ECANCELED));
    return {};
  }

  void cancel() override {
    cancelled_.store(true);
    ::shutdown(socket_.get(), SHUT_RDWR);
  }

  void disconnect() override {
    ::shutdown(socket_.get(), SHUT_RDWR);
    socket_.reset();
    peer_.connection = -1;
  }

  const ClientIdentity& peer() const override { return peer_; }

 private:
  Result<void, PipeError> receive_exactly(std::span<std::byte> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
      if (cancelled_.load()) return fail(PipeError(ECANCELED));
      ssize_t got = ::recv(socket_.get(), buffer.data() + done, buffer.size() - done, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(last_error());
      // The peer went away in the middle of a message, or before one.
      if (got == 0) return fail(PipeError(cancelled_.load() ? ECANCELED : EPIPE));
      done += std::size_t(got);
    }
    return {};
  }

  // The header and the message in one call where the socket takes them whole.
  Result<void, PipeError> send_frame(std::span<const std::byte> header,
                                     std::span<const std::byte> message) {
    const std::size_t total = header.size() + message.size();
    std::size_t done = 0;
    while (done < total) {
      if (cancelled_.load()) return fail(PipeError(ECANCELED));
      std::array<iovec, 2> parts{};
      std::size_t count = 0;
      if (done < header.size()) {
        parts[count++] = {const_cast<std::byte*>(header.data()) + done, header.size() - done};
      }
      const std::size_t message_done = done > header.size() ? done - header.size() : 0;
      if (message_done < message.size()) {
        parts[count++] = {const_cast<std::byte*>(message.data()) + message_done,
                          message.size() - message_done};
      }
      msghdr frame{};
      frame.msg_iov = parts.data();
      frame.msg_iovlen = count;
      ssize_t sent = ::sendmsg(socket_.get(), &frame, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) return fail(last_error());
      done += std::size_t(sent);
    }
    return {};
  }

  UniqueFd socket_;
  ClientIdentity peer_;
  UniqueFd peer_handle_;
  std::atomic<bool> cancelled_{false};
  bool in_message_ = false;
  std::uint32_t remaining_ = 0;
};

Result<ClientIdentity, PipeError> peer_credentials(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail(last_error());
  }
  return ClientIdentity{credentials.pid, credentials.uid, credentials.gid, -1, -1};
}

std::atomic<bool> g_peer_process_handles{true};

// A handle on the peer process as it was at connect time, where the kernel can
// give one (Linux 6.5); without it the caller checks open the process by its id.
UniqueFd peer_process_handle(int socket) {
  if (!g_peer_process_handles.load(std::memory_order_relaxed)) return UniqueFd{};
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) return UniqueFd{};
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return UniqueFd{pidfd};
}

Result<void, PipeError> set_blocking(int socket, bool blocking) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) return fail(last_error());
  if (::fcntl(socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) {
    return fail(last_error());
  }
  return {};
}

Result<void, PipeError> set_send_timeout(int socket, std::chrono::microseconds timeout) {
  const timeval value{time_t(timeout.count() / 1000000), suseconds_t(timeout.count() % 1000000)};
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    return fail(last_error());
  }
  return {};
}

// A client's connect waits for room in the server's queue until `deadline`:
// the send time-out bounds a blocking connect's wait (rounded up, as zero
// would mean no bound at all); past the deadline, the connect does not wait.
Result<void, PipeError> bound_connect_wait(int socket,
                                           std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= left.zero()) return set_blocking(socket, false);
  TRY(set_blocking(socket, true));
  return set_send_timeout(socket, std::chrono::ceil<std::chrono::microseconds>(left));
}

class UnixPipeNameClaim final : public PipeNameClaim {
 public:
  UnixPipeNameClaim(UniqueFd folder, UniqueFd lock, std::string name)
      : folder(std::move(folder)), lock(std::move(lock)), name(std::move(name)) {}

  UniqueFd folder;
  UniqueFd lock;
  std::string name;
};

class UnixPipeServer final : public PipeServer {
 public:
  UnixPipeServer(std::unique_ptr<UnixPipeNameClaim> claim, UniqueFd listener, PipeServerStop* stop)
      : claim_(std::move(claim)), listener_(std::move(listener)), stop_(stop) {
    if (stop_ != nullptr) stop_->watch(listener_.get());
  }

  ~UnixPipeServer() override {
    // The name is still ours (the lock is held), so the socket file is ours.
    ::unlinkat(claim_->folder.get(), claim_->name.c_str(), 0);
    close_listener();
  }

  Result<std::unique_ptr<PipeConnection>, PipeError> accept() override {
    for (;;) {
      if (stopped()) return fail(PipeError(ECANCELED));
      int socket = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) {
        const int error = errno;
        // The stop shuts the listener down, which ends the wait with EINVAL.
        if (stopped()) return fail(PipeError(ECANCELED));
        if (error == EINTR || error == ECONNABORTED) continue;
        return fail(PipeError(error));
      }
      UniqueFd connection{socket};
      ClientIdentity peer = TRY(peer_credentials(connection.get()));
      // Without a handle on the peer process, the checks open it by id, and
      // only their proof names this connection's client end to find it among
      // the process's descriptors: naming it here would cost every caller,
      // the ones the pipe turns away too, a walk whose length they choose.
      UniqueFd handle = peer_process_handle(connection.get());
      return std::make_unique<UnixPipeConnection>(std::move(connection), peer, std::move(handle));
    }
  }

  // Closing the listener resets the connections still queued on it; a
  // connect to the socket file left behind is refused.
  void stop_listening() override { close_listener(); }

 private:
  bool stopped() const { return stop_ != nullptr && stop_->stopped(); }

  // The stop lets go of the descriptor first: it must never shut down a
  // socket that took the number over.
  void close_listener() {
    if (stop_ != nullptr && listener_.valid()) stop_->forget(listener_.get());
    listener_.reset();
  }

  std::unique_ptr<UnixPipeNameClaim> claim_;
  UniqueFd listener_;
  PipeServerStop* stop_;
};

}  // namespace

void PipeServerStop::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // A listening socket that is shut down ends its accept and refuses new
  // clients; its name in the file system plays no part.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

bool PipeServerStop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void PipeServerStop::watch(int listener) {
  std::lock_guard lock(mutex_);
  listener_ = listener;
  if (stopped_) ::shutdown(listener_, SHUT_RDWR);
}

void PipeServerStop::forget(int listener) {
  std::lock_guard lock(mutex_);
  if (listener_ == listener) listener_ = -1;
}

void set_peer_process_handles(bool enabled) { g_peer_process_handles.store(enabled); }

Result<PipeAddress> pipe_address(std::string_view pipe_name) {
  constexpr std::string_view kNamespace = "\\\\.\\pipe\\";
  if (!pipe_name.starts_with(kNamespace)) return fail("invalid pipe name");
  std::filesystem::path socket = TRY(pipe_socket_path(pipe_name.substr(kNamespace.size())));
  return PipeAddress{socket.parent_path(), socket.filename().string()};
}

Result<std::unique_ptr<PipeNameClaim>, PipeError> claim_pipe_name(const PipeAddress& address) {
  if (!valid_pipe_name(address.name)) return fail(PipeError(EINVAL));
  const std::string folder_path = address.folder.string();
  // Each failure names what it was about: the bare number a server logs for
  // it says nothing of which file, or whose, stood in the way.
  const auto failed = [](std::string_view what, const std::string& path) {
    const int error = errno;
    return PipeError(error, fmt::format("failed to {} {}: {}", what, path, os_error_text(error)));
  };
  if (address.folder.has_parent_path()) {
    // Folders made here get 0755 exactly: clients must be able to pass
    // through whatever the umask said.
    if (auto made = create_folders(address.folder.parent_path(), kPipeFolderMode); !made) {
      return fail(PipeError(made.error().code, fmt::format("failed to make {}: {}",
                                                           address.folder.parent_path().string(),
                                                           made.error().text())));
    }
  }
  if (::mkdir(address.folder.c_str(), kPipeFolderMode) != 0 && errno != EEXIST) {
    return fail(failed("make", folder_path));
  }
  UniqueFd folder{::open(address.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!folder.valid()) return fail(failed("open", folder_path));
  struct stat folder_status {};
  if (::fstat(folder.get(), &folder_status) != 0) return fail(failed("examine", folder_path));
  if (folder_status.st_uid != ::geteuid()) {
    return fail(PipeError(EPERM, fmt::format("the pipe folder {} belongs to another account (uid {})",
                                             folder_path, folder_status.st_uid)));
  }
  if ((folder_status.st_mode & 07777) != kPipeFolderMode &&
      ::fchmod(folder.get(), kPipeFolderMode) != 0) {
    return fail(failed("give mode 0755 to", folder_path));
  }

  // The lock file holds the name for the claim's life: a second server fails
  // here instead of replacing the first one's socket.
  const std::string lock_name = address.name + ".lock";
  auto lock = try_lock_file(folder.get(), lock_name);
  if (!lock) {
    return fail(PipeError(lock.error().os.code,
                          fmt::format("failed to lock {}: {}", (address.folder / lock_name).string(),
                                      lock.error().text())));
  }
  if (!*lock) {
    return fail(PipeError(EADDRINUSE, fmt::format("another process serves {}",
                                                  (address.folder / address.name).string())));
  }
  return std::make_unique<UnixPipeNameClaim>(std::move(folder), std::move(**lock), address.name);
}

Result<std::unique_ptr<PipeServer>, PipeError> serve_pipe(std::unique_ptr<PipeNameClaim> claim,
                                                          PipeServerStop* stop) {
  auto* owned = dynamic_cast<UnixPipeNameClaim*>(claim.get());
  if (owned == nullptr) return fail(PipeError(EINVAL));
  std::unique_ptr<UnixPipeNameClaim> name(owned);
  claim.release();
  // Every account may connect: the pipe's access list is a check made when
  // a client connects.
  auto listener = listen_at_name(name->folder.get(), name->name, kPipeSocketMode, kListenBacklog);
  if (!listener) {
    return fail(PipeError(listener.error().code,
                          fmt::format("failed to listen at the pipe's name {}: {}", name->name,
                                      listener.error().text())));
  }
  return std::make_unique<UnixPipeServer>(std::move(name), std::move(*listener), stop);
}

Result<std::unique_ptr<PipeServer>, PipeError> serve_pipe(const PipeAddress& address,
                                                          PipeServerStop* stop) {
  return serve_pipe(TRY(claim_pipe_name(address)), stop);
}

Result<std::unique_ptr<PipeConnection>, PipeError> connect_pipe(
    const PipeAddress& address, std::chrono::steady_clock::time_point room_deadline) {
  if (!valid_pipe_name(address.name)) return fail(PipeError(EINVAL));
  UniqueFd folder{::open(address.folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!folder.valid()) return fail(last_error(errno == ENOENT));
  struct stat folder_status {};
  if (::fstat(folder.get(), &folder_status) != 0) return fail(last_error());

  UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!socket.valid()) return fail(last_error());
  auto socket_address = local_socket_address(folder.get(), address.name);
  if (!socket_address) return fail(PipeError(socket_address.error().code));
  int connected;
  do {
    // A connect to a full queue sleeps, as a blocking one, until the server
    // accepts a client or the send time-out has passed; none left, it fails
    // at once, as a non-blocking one.
    TRY(bound_connect_wait(socket.get(), room_deadline));
    connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*socket_address),
                          sizeof *socket_address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // No socket file, a socket nobody listens on, or a queue still full:
    // the server is between two clients or not up yet.
    bool retryable = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
    return fail(last_error(retryable));
  }
  // The connection's own reads and writes wait as long as they must.
  TRY(set_blocking(socket.get(), true));
  TRY(set_send_timeout(socket.get(), std::chrono::microseconds::zero()));
  ClientIdentity server = TRY(peer_credentials(socket.get()));
  if (server.user_id != folder_status.st_uid) {
    return fail(PipeError(EPERM, "pipe server is not the owner of the pipe folder"));
  }
  return std::make_unique<UnixPipeConnection>(std::move(socket), server, UniqueFd{});
}

}  // namespace tessaryn::platform
