#pragma once

// The IPC v3 pipe: one request and one reply per connection, every server-side
// read and write bounded by the pipe watchdog, and the small client with which
// the service asks its own pipe for its status.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/named_pipe.h"
#include "platform/process_inspector.h"
#include "service/caller_verification.h"

namespace tessaryn::service {

inline constexpr std::string_view kServicePipeName = "\\\\.\\pipe\\tessaryn-vpn-service.v3";
// The name of the service pipe inside the pipe folder.
inline constexpr std::string_view kServicePipeSocketName = "tessaryn-vpn-service.v3";

inline constexpr std::size_t kMaxRequestBytes = 1048576;
inline constexpr std::size_t kRequestChunkBytes = 65536;
inline constexpr std::size_t kMaxReplyBytes = 65536;
inline constexpr std::size_t kReplyChunkBytes = 8192;

inline constexpr std::string_view kRequestTooLarge = "ipc_request_too_large";
inline constexpr std::string_view kRequestEncodingInvalid = "ipc_request_encoding_invalid";
inline constexpr std::string_view kPipeTimedOut = "named pipe I/O timed out";

struct PipeTimings {
  std::chrono::milliseconds watchdog{3000};
  std::chrono::milliseconds open_deadline{3000};
  std::chrono::milliseconds open_retry{25};
};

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

// Runs one pipe operation on the calling thread while a watchdog thread
// cancels the pipe's I/O once the limit has passed. A timed-out operation
// yields "named pipe I/O timed out", whatever it returned itself.
Result<void> run_with_pipe_watchdog(platform::PipeConnection& pipe, std::chrono::milliseconds limit,
                                    const std::function<Result<void>()>& operation);

Result<std::string> read_ipc_request_message(platform::PipeConnection& pipe);
Result<void> write_ipc_response_message(platform::PipeConnection& pipe, std::string_view reply);

// The service side of the pipe: its name is taken at the first turn and held
// until the endpoint is closed.
class IpcPipeEndpoint {
 public:
  explicit IpcPipeEndpoint(platform::PipeAddress address) : address_(std::move(address)) {}
  Result<platform::PipeServer*> server();
  void close() { server_.reset(); }

 private:
  platform::PipeAddress address_;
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
// answer it, flush, disconnect.
Result<void> serve_ipc_connection(const IpcTurn& turn);

Result<std::unique_ptr<platform::PipeConnection>> open_local_service_pipe(
    const platform::PipeAddress& address, const PipeTimings& timings = {});

Result<std::string> read_pipe_response_text(platform::PipeConnection& pipe, std::size_t limit,
                                            std::string_view label);

// Sends one status request with this id to the service's own pipe and
// returns the reply text, unparsed.
Result<std::string> probe_local_ipc_status(const platform::PipeAddress& address,
                                           std::string_view request_id,
                                           const PipeTimings& timings = {});

}  // namespace tessaryn::service
