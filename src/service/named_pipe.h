#pragma once

// The IPC v3 pipe: one request and one reply per connection, every server-side
// read and write bounded by the pipe watchdog.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/secret.h"
#include "local_pipe/pipe_client.h"
#include "local_pipe/pipe_reply.h"
#include "local_pipe/pipe_watchdog.h"
#include "platform/named_pipe.h"
#include "platform/process_inspector.h"
#include "service/caller_verification.h"

namespace tessaryn::service {

// The pipe's client pieces and its watchdog are shared with the updater and
// the launcher; the service knows them by these names.
using local_pipe::kMaxReplyBytes;
using local_pipe::kPipeTimedOut;
using local_pipe::kServicePipeName;
using local_pipe::kServicePipeSocketName;
using local_pipe::open_local_service_pipe;
using local_pipe::PipeTimings;
using local_pipe::probe_local_ipc_status;
using local_pipe::read_pipe_response_text;
using local_pipe::run_with_pipe_watchdog;

inline constexpr std::size_t kMaxRequestBytes = 1048576;
inline constexpr std::size_t kRequestChunkBytes = 65536;

inline constexpr std::string_view kRequestTooLarge = "ipc_request_too_large";
inline constexpr std::string_view kRequestEncodingInvalid = "ipc_request_encoding_invalid";

// Turns one request into one encoded reply. The dispatcher behind it never
// fails; the only failure is a reply that cannot be encoded.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Result<std::string> handle(std::string_view request, CallerVerdict verdict) = 0;
  // The encoded error reply for a request that was refused before it could
  // be read ("invalid-request", not retryable, no recovery).
  virtual Result<std::string> reject(std::string_view code, std::string_view message) = 0;
};

Result<crypto::SecretString> read_ipc_request_message(platform::PipeConnection& pipe);
// The reply write the update pipe shares.
inline constexpr auto& write_ipc_response_message = local_pipe::write_pipe_reply;

// The service side of the pipe: its name is claimed first (and held until the
// endpoint is closed), served from the first turn on. `stop`, when given,
// ends the turns' waits for a client (it must outlive the endpoint). A pipe
// that cannot be made or claimed fails with the fixed text alone; its cause
// goes to `log`, when given, on a line of its own (the caller logs the
// failure right after).
class IpcPipeEndpoint {
 public:
  explicit IpcPipeEndpoint(platform::PipeAddress address, platform::PipeServerStop* stop = nullptr,
                           std::function<void(std::string_view)> log = {})
      : address_(std::move(address)), stop_(stop), log_(std::move(log)) {}
  // Takes the name without serving it; fails while another server holds it.
  Result<void> claim();
  // Serves the name, claiming it first where that has not been done.
  Result<platform::PipeServer*> server();
  // Turns away the clients still queued; the name and its socket stay taken
  // until close().
  void stop_serving() {
    if (server_) server_->stop_listening();
  }
  void close() {
    server_.reset();
    claim_.reset();
  }

 private:
  std::string failed(const platform::PipeError& error);

  platform::PipeAddress address_;
  platform::PipeServerStop* stop_;
  std::function<void(std::string_view)> log_;
  std::unique_ptr<platform::PipeNameClaim> claim_;
  std::unique_ptr<platform::PipeServer> server_;
};

struct IpcTurn {
  IpcPipeEndpoint& endpoint;
  RequestHandler& handler;
  platform::ProcessInspector& inspector;
  const CallerExecutableCheck& check_executable;
  std::chrono::milliseconds watchdog{3000};
};

// One connection: wait for a client, judge the caller, read one request,
// answer it, flush, disconnect. A wait the endpoint's stop ended serves no
// one and is no failure.
Result<void> serve_ipc_connection(const IpcTurn& turn);

}  // namespace tessaryn::service
