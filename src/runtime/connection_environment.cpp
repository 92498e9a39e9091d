/*
 * Assembles an idle connection state that owns the given engine runtime and a traffic meter over
 * the Linux network inventory; the environment and the clock are held by reference and must
 * outlive it.
 */
#include "runtime/connection_environment.h"

#include "platform/network_inventory.h"

namespace tessaryn::runtime {

std::unique_ptr<ConnectionState> build_engine_runtime(std::unique_ptr<EngineRuntime> runtime_set,
                                                      ConnectionEnvironment& environment,
                                                      const platform::Clock& clock) {
  auto meter = std::make_unique<InterfaceTrafficMeter>(platform::make_linux_network_inventory());
  return std::make_unique<ConnectionState>(std::move(runtime_set), std::move(meter), environment,
                                           clock);
}

}  // namespace tessaryn::runtime
