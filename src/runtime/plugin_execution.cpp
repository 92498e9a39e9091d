/*
 * Reports what the plugin registry can execute, and executes one profile connection through it.
 * The report walks the registry's graphs and plugins and lists their identifying members in sorted
 * order. Execution is a chain of gates, in which the connection is found, its graph matched, its
 * plugin looked up and its credentials bound before the plugin parses the node's spec. Bound
 * credentials are pointers into the payload's materials, so the payload must outlive them. The
 * gates here refuse with one shared code, which does not tell a caller which of them closed.
 */
#include "runtime/plugin_execution.h"

#include <algorithm>
#include <utility>

#include "json/canonical.h"
#include "runtime/plugin_graph.h"
#include "runtime/plugin_support.h"

namespace tessaryn::runtime {

namespace {

constexpr std::uint64_t kCapabilitiesSchemaVersion = 2;
// 786432 is 768 * 1024 and the policy limit below, 131072, is 128 * 1024. Both are only reported
// here; nothing in this code measures a bundle or policy against them.
constexpr std::uint64_t kMaxProfilesBundleBytes = 786432;
constexpr std::uint64_t kMaxLocalPolicyBytes = 131072;
constexpr std::uint64_t kCredentialTargetEnvelopeVersion = 2;
constexpr std::uint64_t kPluginGraphEnvelopeVersion = 1;
// The provider's backend reads this member: it names the client platform the
// contracts were written for, not the system the service runs on.
constexpr std::string_view kPlatform = "windows";

// Names a graph by id, version and variant only; its nodes and edges are not part of the report.
json::JsonValue graph_contract_json(const TargetOnlyPluginGraph& graph) {
  json::JsonObject object;
  object.insert_or_assign("graph_id", json::JsonValue(std::string_view(graph.graph_id)));
  object.insert_or_assign("graph_version", json::JsonValue::from_u64(graph.graph_version));
  object.insert_or_assign("execution_variant_id",
                          json::JsonValue(std::string_view(graph.execution_variant_id)));
  return json::JsonValue(std::move(object));
}

// Covers the transport and spec contracts; the descriptor's credential slots are left out of the
// report.
json::JsonValue descriptor_contract_json(const TargetOnlyPluginDescriptor& descriptor) {
  json::JsonObject object;
  object.insert_or_assign("transport_id",
                          json::JsonValue(std::string_view(descriptor.transport_id)));
  object.insert_or_assign("contract_version",
                          json::JsonValue::from_u64(descriptor.contract_version));
  object.insert_or_assign("spec_contract_id",
                          json::JsonValue(std::string_view(descriptor.spec_contract_id)));
  object.insert_or_assign("spec_contract_version",
                          json::JsonValue::from_u64(descriptor.spec_contract_version));
  return json::JsonValue(std::move(object));
}

}  // namespace

json::JsonValue build_execution_capabilities(const TargetOnlyPluginRegistry& registry) {
  json::JsonArray graphs;
  graphs.reserve(registry.graph_index().size());
  for (const auto& [variant, entry] : registry.graph_index()) {
    graphs.push_back(graph_contract_json(*entry.graph));
  }
  // Sorting frees the report from the order in which the registry holds its graphs. It has to
  // happen before the array is moved into the capabilities object below.
  json::sort_graph_contracts(graphs);

  json::JsonArray descriptors;
  descriptors.reserve(registry.plugins().size());
  for (const auto& plugin : registry.plugins()) {
    descriptors.push_back(descriptor_contract_json(plugin->descriptor()));
  }
  json::sort_descriptor_contracts(descriptors);

  json::JsonObject capabilities;
  capabilities.insert_or_assign("schema_version",
                                json::JsonValue::from_u64(kCapabilitiesSchemaVersion));
  capabilities.insert_or_assign("platform", json::JsonValue(kPlatform));
  capabilities.insert_or_assign("max_profiles_bundle_bytes",
                                json::JsonValue::from_u64(kMaxProfilesBundleBytes));
  capabilities.insert_or_assign("max_local_policy_bytes",
                                json::JsonValue::from_u64(kMaxLocalPolicyBytes));
  capabilities.insert_or_assign("credential_target_envelope_version",
                                json::JsonValue::from_u64(kCredentialTargetEnvelopeVersion));
  capabilities.insert_or_assign("credential_target_only", json::JsonValue(true));
  capabilities.insert_or_assign("plugin_graph_envelope_version",
                                json::JsonValue::from_u64(kPluginGraphEnvelopeVersion));
  capabilities.insert_or_assign("plugin_graph_contracts", json::JsonValue(std::move(graphs)));
  capabilities.insert_or_assign("plugin_descriptor_contracts",
                                json::JsonValue(std::move(descriptors)));
  return json::JsonValue(std::move(capabilities));
}

Result<BoundCredentials> bind_credential_refs(std::span<const TargetCredentialRef> refs,
                                              std::span<const TargetOnlyCredentialSlot> slots,
                                              const TargetMaterials& materials) {
  // Equal counts, together with one reference found for each slot and no role bound twice, leave
  // no reference over. With slots a and b, the references a, b, c fail here, a, c fail when b is
  // looked up, and a, a fail as a repeated role.
  if (refs.size() != slots.size()) return fail(kManagedEngineNotAvailable);
  BoundCredentials bound;
  for (const TargetOnlyCredentialSlot& slot : slots) {
    const auto has_role = [&](const TargetCredentialRef& ref) {
      return ref.credential_role == slot.credential_role;
    };
    const auto ref = std::find_if(refs.begin(), refs.end(), has_role);
    if (ref == refs.end()) return fail(kManagedEngineNotAvailable);
    // The second search starts just past the first hit, so it finds only a repeat of the role.
    // Without it the first of two references would be bound silently.
    if (std::find_if(std::next(ref), refs.end(), has_role) != refs.end()) {
      return fail(kManagedEngineNotAvailable);
    }
    const auto material = materials.find(ref->target_id);
    if (material == materials.end()) return fail(kManagedEngineNotAvailable);
    const TargetMaterial& m = material->second;
    // The record's own target_id must agree with the key it was found under, and its kind and
    // contract must be those the slot asks for; a material that merely exists under the right id
    // is not enough.
    if (m.target_id != ref->target_id || m.target_kind != slot.target_kind ||
        m.credential_contract_id != slot.credential_contract_id) {
      return fail(kManagedEngineNotAvailable);
    }
    // The address of the material is stored, not a copy, so the secret is not duplicated. An
    // insertion that fails means two slots share a role, which would also upset the count made
    // above.
    if (!bound.try_emplace(slot.credential_role, &m).second)
      return fail(kManagedEngineNotAvailable);
  }
  return bound;
}

Result<RenderSecretPayload> execute_target_plugin(const TargetOnlyPluginRegistry& registry,
                                                  const CredentialTargetSecretPayload& payload,
                                                  std::string_view profile_id,
                                                  std::string member_id) {
  const auto found = payload.profile_connections.find(profile_id);
  if (found == payload.profile_connections.end()) return fail(kManagedEngineNotAvailable);
  const TargetProfileConnection& connection = found->second;
  // The connection must repeat the id it is filed under. Its support state starts out as
  // unsupported, so a record whose state was never filled in is refused as well.
  if (connection.profile_id != profile_id ||
      connection.support_state != TargetSupportState::supported ||
      payload.credential_target_plan_digest.empty()) {
    return fail(kManagedEngineNotAvailable);
  }
  // The graph is matched against the registry before its node is used to choose a plugin or bind
  // credentials.
  if (match_plan_graph(registry, connection, payload) != PlanGraphMatch::matched) {
    return fail(kManagedEngineNotAvailable);
  }
  // Longer chains pass validation and matching but are not executed.
  if (connection.graph.nodes.size() != 1) return fail(kManagedEngineNotAvailable);
  // The size check above makes front() valid, since it also turns away a graph without nodes.
  const TargetGraphNode& node = connection.graph.nodes.front();
  // The plugin is looked up by transport id and contract version together, and a null result ends
  // the run before its descriptor is read.
  const TargetOnlyPlugin* plugin = registry.find_plugin(node.transport_id, node.contract_version);
  if (plugin == nullptr) return fail(kManagedEngineNotAvailable);
  // The slots come from the plugin and the references from the node, so this is where what the
  // plugin needs meets what the payload offers. A failure to bind is returned from here.
  const BoundCredentials credentials = TRY(bind_credential_refs(
      node.credential_refs, plugin->descriptor().credential_slots, payload.materials));
  // The spec is optional in the node record and must be present before it is dereferenced in the
  // call below.
  if (!node.spec) return fail(kManagedEngineNotAvailable);
  // The member id is moved into the plugin; on the earlier returns it simply ends with this
  // function's parameter. The plugin's result, success or its own error, goes back unchanged.
  return plugin->parse_secret_payload(*node.spec, credentials, std::move(member_id));
}

}  // namespace tessaryn::runtime
