#pragma once

// The steps the three connect handlers share: the identifiers derived from a
// request id, the checks on a rendered configuration, the codes of a failed
// render, the start of an engine, the take-over of the running connection
// and the restore of the previous one after a failure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ipc/enums.h"
#include "service/connection_runtime.h"
#include "service/request_parsing.h"
#include "service/service_context.h"

namespace tessaryn::service {

namespace codes {
inline constexpr std::string_view kRendererUnavailable = "IPC_RENDERER_UNAVAILABLE";
inline constexpr std::string_view kRendererFailed = "IPC_RENDERER_FAILED";
inline constexpr std::string_view kEngineStartFailed = "ENGINE_START_FAILED";
inline constexpr std::string_view kEngineStopFailed = "ENGINE_STOP_FAILED";
inline constexpr std::string_view kMigrationRequired = "MIGRATION_REQUIRED";
inline constexpr std::string_view kManagedEngineNotAvailable = "MANAGED_ENGINE_NOT_AVAILABLE";
inline constexpr std::string_view kResetNotReady = "CREDENTIAL_INSTALLATION_RESET_NOT_READY";
inline constexpr std::string_view kRollbackRequiresIdle = "MANAGED_ROLLBACK_REQUIRES_IDLE";
}  // namespace codes

// What a handler step fails with: the code that goes out through the
// catalogue (a backend's code is its own text, so the type owns it).
using Code = std::string;
template <class T>
using StepResult = Result<T, Code>;

// A parser's or a step's fixed code as a step failure.
template <class T>
StepResult<T> with_code(Result<T, std::string_view> result) {
  if (!result) return fail(Code(result.error()));
  return std::move(*result);
}
inline auto fail_code(std::string_view code) { return fail(Code(code)); }

inline constexpr std::size_t kMaxEngineConfigurationBytes = 983040;

// The prefix, then the unpadded base64url of the first 16 bytes of the
// SHA-256 of the request id: 26 characters for a 4-character prefix. The
// same request id always gives the same id.
std::string derive_request_scoped_id(std::string_view prefix, std::string_view request_id);

// The engine the transport needs; not blank (Unicode white space at both ends
// ignored); at most 983040 bytes; no NUL byte.
bool is_runnable_configuration(const RenderedConfig& rendered, ipc::TransportKind transport);

// Render failures as each road answers them: the user-local and the managed
// connects use the runtime's (runtime::user_local_render_error_code,
// runtime::managed_render_error_code); the managed member road has its own.
std::string_view managed_member_render_code(RenderFailure failure);
using RenderCodeMap = std::string_view (*)(RenderFailure);

// The network context of a render request. No provider counts as a failed
// collect.
StepResult<json::JsonValue> collect_network_context(ServiceContext& context);

// Renders and checks the result against the transport of the secret payload;
// a rejected configuration is wiped as it is released.
StepResult<RenderedConfig> render_checked(ServiceContext& context,
                                                 const RenderRequest& request,
                                                 RenderCodeMap codes_of);

enum class StartOutcome { started, start_failed, stop_failed };

// start_engine, except that a start from the state error first stops what the
// runtime may still hold: an engine a refused connect left running, or one
// whose stop failed. When that stop fails again nothing is started and the
// state keeps its ENGINE_STOP_FAILED.
StartOutcome start_engine_after_leftover(ConnectionState& state, ipc::EngineKind engine,
                                         std::string_view configuration,
                                         std::optional<std::uint64_t> traffic_limit_bytes);

// Collects the network context again, puts it into the request and renders
// with the managed codes; the result is checked like the first render.
StepResult<RenderedConfig> rerender_with_fresh_network_context(ServiceContext& context,
                                                                      RenderRequest& request);

// Puts the previous connection back (started again, without a traffic limit),
// or clears the record when none runs.
void restore_previous_connection(ServiceContext& context, std::optional<ActiveConnection> previous);

// The take-over of the managed connects: moves the running connection out of the
// context into `previous` and stops its engine, then renders `request` again
// with a fresh network context into `rendered`. On failure the previous
// connection has been restored, or (after a failed stop) discarded.
StepResult<void> take_over_running_connection(ServiceContext& context, RenderRequest& request,
                                              RenderedConfig& rendered,
                                              std::optional<ActiveConnection>& previous);

// Records the connection that now runs; the previous one is discarded.
void record_active_connection(ServiceContext& context, ActiveConnection connection);

}  // namespace tessaryn::service
