/*
 * Gathers the sing-box, TrustTunnel and Caskline runtimes into one set that takes ownership of
 * them.
 */
#include "runtime/build_engine_runtime.h"

#include <string>

#include "runtime/engine_executables.h"

namespace tessaryn::runtime {

std::unique_ptr<EngineRuntimeSet> build_engine_runtime_set(ProtectedFiles& files,
                                                           EngineDiagnostics& diagnostics,
                                                           std::unique_ptr<EngineRuntime> caskline,
                                                           EngineTimings timings) {
  std::unique_ptr<EngineRuntime> sing_box;
  if (auto executable = find_sing_box_executable()) {
    sing_box =
        std::make_unique<SingBoxRuntime>(std::move(*executable), files, diagnostics, timings);
  } else {
    // A missing sing-box still fills its slot, so the other two engines stay usable.
    sing_box = std::make_unique<MissingEngineRuntime>(
        std::string(kSingBoxExeVariable) + " is not set and no bundled sing-box was found",
        EngineKind::sing_box);
  }
  // The lookup result is passed on even when empty.
  auto trust_tunnel = std::make_unique<TrustTunnelRuntime>(find_trust_tunnel_executable(), files,
                                                           diagnostics, timings);
  // The first and last arguments have the same type, so swapping them would still compile.
  return std::make_unique<EngineRuntimeSet>(std::move(sing_box), std::move(trust_tunnel),
                                            std::move(caskline));
}

}  // namespace tessaryn::runtime
