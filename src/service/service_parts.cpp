/*
 * Builds, hands over and releases the objects one service run is made of. Start-up leaves the
 * backend and the prepared renderer in members of their own; build_service_context moves them into
 * the context and puts the dispatcher on top. Releasing runs the other way, dispatcher before
 * context, because the dispatcher is built on a reference to it. The calls must come in that
 * order: protected state, runtime, context, and only then requests.
 */
#include "service/service_parts.h"

#include <fmt/format.h>

#include "credentials/backend.h"
#include "credentials/reconciliation.h"
#include "ipc/correlation_id.h"
#include "journal/protected_journal.h"
#include "platform/protected_folders.h"
#include "service/status_handlers.h"

namespace tessaryn::service {
namespace {

runtime::DiagnosticsServices diagnostics_services(const ServiceLog& log) {
  runtime::DiagnosticsServices services;
  services.new_correlation_id = [] { return ipc::new_correlation_id(); };
  services.append_service_log = log;
  services.prepare_service_log_path = [] { return platform::prepare_service_log_path(); };
  return services;
}

}  // namespace

// The initialisers lean on member declaration order: the log is moved into log_ first and read
// from there, and runtime_ comes last because it takes the members before it. The renderer must
// not be null, as it is dereferenced here.
ProductServiceParts::ProductServiceParts(ServiceLog log, std::unique_ptr<RendererStartup> renderer)
    : log_(std::move(log)),
      diagnostics_(diagnostics_services(log_), platform::system_clock()),
      environment_(diagnostics_, log_),
      renderer_(std::move(renderer)),
      runtime_(files_, diagnostics_, environment_, *renderer_) {}

Result<void> ProductServiceParts::open_protected_state() {
  // The start-up lines carry the code alone, as tools that read the log
  // expect them; the cause stands on a line of its own before them.
  const auto refused = [this](std::string_view code, const std::string& cause) {
    if (!cause.empty()) log_(fmt::format("protected state refused: {}", cause));
    return fail(std::string(code));
  };
  journal::JournalLoadReport report;
  // Logged the moment the first-start marker goes, by the one start that
  // removes it.
  report.first_start_resumed = [this] {
    log_("protected journal: a first start cut short left its key without a slot; the key was "
         "removed and the journal created anew");
  };
  // The reconciliation callback writes its refusal into the same report that the open receives, so
  // the cause is at hand below when the open fails.
  auto state = journal::open_protected_journal(
      [&report](journal::KeyLifecycleState& opened, const journal::Clock& clock) {
        return credentials::reconcile_pending_key_operations(opened, clock, &report.refusal);
      },
      &report);
  if (!state) return refused(journal::outcome_code_text(state.error()), report.refusal);
  auto backend = credentials::open_protected_state_backend(std::move(*state));
  if (!backend) return refused(backend.error().code, backend.error().cause);
  backend_ = std::move(*backend);
  return ok();
}

Result<void> ProductServiceParts::prepare_runtime() {
  prepared_ = TRY(runtime_.prepare_trusted_renderer());
  return ok();
}

// Also the last step of release_service; by then the context has normally taken both members and
// the resets do nothing.
void ProductServiceParts::release_startup() {
  prepared_.reset();
  backend_.reset();
}

void ProductServiceParts::build_service_context() {
  context_ = std::make_unique<ServiceContext>(runtime_, runtime_.build_engine_runtime());
  if (prepared_) {
    // The installation stays here rather than in the context, because check_caller_executable
    // needs it on every turn.
    installation_ = std::move(prepared_->installation);
    context_->renderer = std::move(prepared_->renderer);
    context_->network_context = std::move(prepared_->network_context);
    prepared_.reset();
  }
  context_->backend = std::move(backend_);
  dispatcher_ = std::make_unique<IpcRequestDispatcher>(*context_, kServiceVersion);
}

// Dereferences the dispatcher unchecked: it is null before build_service_context and again after
// release_service.
RequestHandler& ProductServiceParts::requests() { return *dispatcher_; }

Result<void> ProductServiceParts::check_caller_executable(std::string_view image_path,
                                                          int image_fd) {
  // Without a verified installation there is nothing to compare the caller with, so each caller is
  // refused.
  if (!installation_) return fail("named-pipe caller executable path rejected");
  return runtime_.check_pipe_caller_executable(*installation_, image_path, image_fd);
}

void ProductServiceParts::stop_engine_for_shutdown() {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function. With no context built there is no engine to stop.
  if (context_) service::stop_engine_for_shutdown(*context_);
}

void ProductServiceParts::release_service() {
  dispatcher_.reset();
  // Releasing the connection state ends any engine that still runs.
  context_.reset();
  installation_.reset();
  release_startup();
}

}  // namespace tessaryn::service
