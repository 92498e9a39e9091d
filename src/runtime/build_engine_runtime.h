#pragma once

// The engine runtimes the service makes once at start-up.

#include <memory>

#include "runtime/engine_process_runtime.h"
#include "runtime/engine_runtime.h"
#include "runtime/engine_services.h"

namespace tessaryn::runtime {

// The runtime set with a sing-box runtime (or, without a sing-box
// executable, a placeholder whose start names the missing variable), a
// TrustTunnel runtime (which reports a missing executable at start) and the
// given Caskline runtime, none of them active. The executables are looked up
// here, once. It cannot fail.
std::unique_ptr<EngineRuntimeSet> build_engine_runtime_set(ProtectedFiles& files,
                                                           EngineDiagnostics& diagnostics,
                                                           std::unique_ptr<EngineRuntime> caskline,
                                                           EngineTimings timings = {});

}  // namespace tessaryn::runtime
