#pragma once

// Local message pipes: one server owns a pipe name for as long as it serves,
// clients connect to it by name, and every message arrives whole or with a
// "more data" mark, as on a message-mode pipe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tessaryn::platform {

// A failed pipe call: the system's error number and, where the number alone
// would not say what failed (or the system has none for it), a text of our
// own.
struct PipeError {
  PipeError() = default;
  explicit PipeError(int os_error, std::string detail = {}, bool retryable = false)
      : os_error(os_error), detail(std::move(detail)), retryable(retryable) {}

  int os_error = 0;
  std::string detail;
  // The name could not be opened right now (no server, or it is busy): a
  // client may try again.
  bool retryable = false;

  std::string text() const;
};

// The bytes one read placed in the caller's buffer, and whether the message
// goes on beyond them.
struct MessageChunk {
  std::size_t size = 0;
  bool more_data = false;
};

// Who is at the other end, as the system saw it when the connection was made.
struct ClientIdentity {
  std::int64_t process_id = 0;  // 0: unknown
  std::uint32_t user_id = 0;
  std::uint32_t group_id = 0;
  // A handle on that very process, taken at connect time where the system
  // offers one (-1 otherwise); owned by the connection.
  int process_handle = -1;
  // The server's end of this connection (-1 when there is none), owned by
  // the connection. Without a process handle, a process opened by id is the
  // client only if it holds the other end; that end is named only when the
  // proof asks, as the naming is a walk of every local socket on the
  // machine, which any account can make long.
  int connection = -1;
};

class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Blocks until the next piece of the current message is there; an empty
  // message is a chunk of size 0 without more data.
  virtual Result<MessageChunk, PipeError> read(std::span<std::byte> buffer) = 0;
  virtual Result<void, PipeError> write_message(std::span<const std::byte> message) = 0;
  // Returns once everything written so far is safe for the peer: it will
  // read it even after this end disconnects.
  virtual Result<void, PipeError> flush() = 0;
  // Makes a blocked read, write or flush fail; callable from any thread.
  virtual void cancel() = 0;
  virtual void disconnect() = 0;
  // The peer, captured at connect.
  virtual const ClientIdentity& peer() const = 0;
};

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  // Blocks until a client connects. Once the server's stop (see
  // PipeServerStop) has come, fails with ECANCELED instead, at once.
  virtual Result<std::unique_ptr<PipeConnection>, PipeError> accept() = 0;
  // Turns away the clients waiting to be accepted and refuses new ones (a
  // client may try again); the name stays taken and its socket in place
  // until the server ends. Not while another thread is in accept().
  virtual void stop_listening() = 0;
};

// Ends a server's waits for clients, from any thread and for good, whether
// the server has been made yet or not. It goes through the server's own
// socket, never through the pipe's name: whoever may remove the socket file
// cannot keep a server from stopping (a Windows pipe's name cannot be taken
// from under its server). Once stopped, accept() fails with ECANCELED and a
// client is refused as by a server that is between two clients. One server
// at a time may use it, and it must outlive that server.
class PipeServerStop {
 public:
  PipeServerStop() = default;
  PipeServerStop(const PipeServerStop&) = delete;
  PipeServerStop& operator=(const PipeServerStop&) = delete;

  void stop();
  bool stopped() const;

  // For the server: the listening socket whose waits the stop ends (at once
  // when it has come already), and its end before the socket is closed.
  void watch(int listener);
  void forget(int listener);

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  int listener_ = -1;
};

// Where a pipe name lives: the pipe folder and the name inside it.
struct PipeAddress {
  std::filesystem::path folder;
  std::string name;
};

// Where a pipe of the Windows namespace, "\\.\pipe\NAME", lives on this
// machine: the socket NAME in <platform root>/run/tessaryn/pipe.
Result<PipeAddress> pipe_address(std::string_view pipe_name);

// A pipe name held by this process: no other server can take it while the
// claim lives. Nothing is served yet.
class PipeNameClaim {
 public:
  virtual ~PipeNameClaim() = default;
};

// Takes a name: the pipe folder is made (owned by the service account, 0755)
// and the name's lock is taken; a name another server holds fails with
// EADDRINUSE. Nothing else is touched. A failure's text names what stood in
// the way (the folder or lock file, by its path) and why.
Result<std::unique_ptr<PipeNameClaim>, PipeError> claim_pipe_name(const PipeAddress& address);

// Starts serving a claimed name: a stale socket is replaced, and the name
// stays taken for the server's whole life. Ending the server removes the
// socket. `stop`, when given, ends the server's waits for clients.
Result<std::unique_ptr<PipeServer>, PipeError> serve_pipe(std::unique_ptr<PipeNameClaim> claim,
                                                          PipeServerStop* stop = nullptr);

// Claims the name and serves it.
Result<std::unique_ptr<PipeServer>, PipeError> serve_pipe(const PipeAddress& address,
                                                          PipeServerStop* stop = nullptr);

// Whether servers take a handle on each client process at connect time where
// the system offers one (the default). Tests turn it off to run the road of a
// system without it.
void set_peer_process_handles(bool enabled);

// Connects to a served name. The serving peer must be the owner of the pipe
// folder, otherwise nothing is written to it. While the clients the server
// has yet to accept fill its queue, the connect waits for room until
// `room_deadline` (by default not at all), woken as the server takes one;
// a queue still full then fails with EAGAIN, retryable. Any account can fill
// the queue: one the server turns away would otherwise make an admitted
// client fail as if the pipe were busy.
Result<std::unique_ptr<PipeConnection>, PipeError> connect_pipe(
    const PipeAddress& address, std::chrono::steady_clock::time_point room_deadline = {});

}  // namespace tessaryn::platform
