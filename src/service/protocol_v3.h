#pragma once

// The command dispatcher: one IPC v3 request text in, exactly one reply out.
// The envelope checks run in a fixed order (parse, schema version, request
// id, payload object), then the caller verdict, then the command's route.
// Every outcome, every error included, is a reply.

#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/envelope.h"
#include "service/caller_verification.h"
#include "service/named_pipe.h"
#include "service/service_context.h"

namespace tessaryn::service {

ipc::IpcResponse dispatch_ipc_request(std::string_view request, CallerVerdict verdict,
                                      ServiceContext& context, std::string_view service_version);

// The dispatcher as the pipe server calls it: replies encoded compactly.
class IpcRequestDispatcher final : public RequestHandler {
 public:
  IpcRequestDispatcher(ServiceContext& context, std::string_view service_version)
      : context_(context), service_version_(service_version) {}

  Result<std::string> handle(std::string_view request, CallerVerdict verdict) override;
  // A request refused before it could be read: request id "invalid-request",
  // not retryable, no recovery.
  Result<std::string> reject(std::string_view code, std::string_view message) override;

 private:
  ServiceContext& context_;
  std::string service_version_;
};

}  // namespace tessaryn::service
