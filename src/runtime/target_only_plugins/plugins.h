#pragma once

// The compiled-in target-only plugins, one per transport.

#include <memory>

#include "runtime/target_only_plugin.h"
#include "runtime/target_only_registry.h"

namespace tessaryn::runtime {

std::unique_ptr<const TargetOnlyPlugin> make_naive_plugin();
std::unique_ptr<const TargetOnlyPlugin> make_vless_plugin();
std::unique_ptr<const TargetOnlyPlugin> make_caskline_plugin();
std::unique_ptr<const TargetOnlyPlugin> make_trust_tunnel_plugin();

// In registration order: naive, caskline, trust_tunnel, vless.
TargetOnlyPlugins compiled_in_target_only_plugins();

}  // namespace tessaryn::runtime
