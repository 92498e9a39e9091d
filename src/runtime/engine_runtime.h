#pragma once

// The engine runtimes: one object per engine kind behind one interface.

#include <string_view>

#include "base/result.h"
#include "runtime/engine_kind.h"

namespace tessaryn::runtime {

// Every operation succeeds or fails with an English text that the connection
// state machine classifies by its beginning. Runtimes that run a process
// stop it when destroyed.
class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;
  virtual Result<void> start(EngineKind kind, std::string_view configuration) = 0;
  virtual Result<void> poll() = 0;
  virtual Result<void> stop() = 0;
};

}  // namespace tessaryn::runtime
