#pragma once

// The engine runtimes: one object per engine kind behind one interface, and
// the set that holds one of each and lets at most one of them run.

#include <memory>
#include <optional>
#include <string>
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

// Stands in for an engine that cannot run here (its executable was not found).
class MissingEngineRuntime final : public EngineRuntime {
 public:
  MissingEngineRuntime(std::string message, EngineKind kind)
      : message_(std::move(message)), kind_(kind) {}

  Result<void> start(EngineKind kind, std::string_view configuration) override;
  Result<void> poll() override { return {}; }
  Result<void> stop() override { return {}; }

 private:
  std::string message_;
  EngineKind kind_;
};

class EngineRuntimeSet final : public EngineRuntime {
 public:
  EngineRuntimeSet(std::unique_ptr<EngineRuntime> sing_box,
                   std::unique_ptr<EngineRuntime> trust_tunnel,
                   std::unique_ptr<EngineRuntime> caskline)
      : sing_box_(std::move(sing_box)),
        trust_tunnel_(std::move(trust_tunnel)),
        caskline_(std::move(caskline)) {}

  Result<void> start(EngineKind kind, std::string_view configuration) override;
  // A failed poll stops the engine at once; a failure of that stop is what
  // the caller sees.
  Result<void> poll() override;
  Result<void> stop() override;

  std::optional<EngineKind> active() const { return active_; }

 private:
  EngineRuntime& runtime_of(EngineKind kind);

  std::unique_ptr<EngineRuntime> sing_box_;
  std::unique_ptr<EngineRuntime> trust_tunnel_;
  std::unique_ptr<EngineRuntime> caskline_;
  std::optional<EngineKind> active_;
};

}  // namespace tessaryn::runtime
