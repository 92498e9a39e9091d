#pragma once

// What the service does with the target-only plugin registry besides building
// and matching graphs: the execution capabilities it reports to clients, and
// the execution of a profile connection's plugin on the connect road.

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "runtime/managed_delivery_types.h"
#include "runtime/render.h"
#include "runtime/target_only_plugin.h"
#include "runtime/target_only_registry.h"

namespace tessaryn::runtime {

// The ExecutionCapabilities object: the size limits, envelope versions and
// the exact graphs (sorted by graph id, version, variant) and plugin contracts
// (sorted by transport id, contract version) this service executes. The
// managed_target_execution_capabilities handler answers
// {"kind": "managed_target_execution_capabilities", "execution_capabilities": this}
// over target_only_plugin_registry().
json::JsonValue build_execution_capabilities(const TargetOnlyPluginRegistry& registry);

// Binds each slot to the one reference of its role and that reference to its
// material, whose target id, kind and contract must fit. The references must
// be exactly the slot roles, each once, in any order. Failure:
// MANAGED_ENGINE_NOT_AVAILABLE.
Result<BoundCredentials> bind_credential_refs(std::span<const TargetCredentialRef> refs,
                                              std::span<const TargetOnlyCredentialSlot> slots,
                                              const TargetMaterials& materials);

// The last step of a managed target connect: the requested profile
// connection, supported, with a matched one-node graph whose credentials bind,
// run through its plugin. Fails with MANAGED_ENGINE_NOT_AVAILABLE, or with the
// plugin's own code; the member id is consumed on every road.
Result<RenderSecretPayload> execute_target_plugin(const TargetOnlyPluginRegistry& registry,
                                                  const CredentialTargetSecretPayload& payload,
                                                  std::string_view profile_id,
                                                  std::string member_id);

}  // namespace tessaryn::runtime
