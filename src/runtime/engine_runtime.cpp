/*
 * Passes start, poll and stop to the runtime of one engine kind and lets one be active at a time;
 * the active kind is forgotten only after its runtime has stopped successfully. A placeholder
 * runtime answers every start with a failure.
 */
#include "runtime/engine_runtime.h"

#include <fmt/format.h>

namespace tessaryn::runtime {

Result<void> MissingEngineRuntime::start(EngineKind kind, std::string_view) {
  if (kind == kind_) return fail(message_);
  return fail(
      fmt::format("unsupported engine for missing runtime placeholder: {}", debug_name(kind)));
}

EngineRuntime& EngineRuntimeSet::runtime_of(EngineKind kind) {
  switch (kind) {
    case EngineKind::sing_box:
      return *sing_box_;
    case EngineKind::trust_tunnel:
      return *trust_tunnel_;
    case EngineKind::caskline:
      break;
  }
  return *caskline_;
}

Result<void> EngineRuntimeSet::start(EngineKind kind, std::string_view configuration) {
  if (active_) return fail("engine runtime is already active");
  auto started = runtime_of(kind).start(kind, configuration);
  if (started) active_ = kind;
  return started;
}

Result<void> EngineRuntimeSet::poll() {
  if (!active_) return {};
  EngineRuntime& runtime = runtime_of(*active_);
  auto polled = runtime.poll();
  if (polled) return {};
  // A failed poll also stops the runtime. If the stop fails too, its error replaces the poll's and
  // the kind stays active, so that stopping can be tried again.
  auto stopped = runtime.stop();
  if (!stopped) return stopped;
  active_.reset();
  return polled;
}

Result<void> EngineRuntimeSet::stop() {
  if (!active_) return {};
  auto stopped = runtime_of(*active_).stop();
  if (stopped) active_.reset();
  return stopped;
}

}  // namespace tessaryn::runtime
