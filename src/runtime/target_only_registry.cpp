/*
 * Turns a list of plugins into a checked registry that is searched by transport id and contract
 * version, or by execution variant. Each plugin passes through the descriptor and slot checks,
 * enters the descriptor index, and then has its graphs checked and indexed. The indexes hold views
 * and raw pointers into the plugins, so the registry takes ownership of the list once the checks
 * are done. The process-wide instance comes from the compiled-in list, and a failed check there
 * ends the process.
 */
#include "runtime/target_only_registry.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "runtime/plugin_graph.h"
#include "runtime/target_only_plugins/plugins.h"

namespace tessaryn::runtime {

namespace {

constexpr std::size_t kMaxPlugins = 64;
constexpr std::size_t kMaxCredentialSlots = 8;
constexpr std::size_t kMaxGraphNodes = 8;

// A version of 0 counts as unset. A descriptor may have no credential slots at all.
bool descriptor_is_valid(const TargetOnlyPluginDescriptor& d) {
  return !d.transport_id.empty() && d.contract_version != 0 && !d.upstream_modes.empty() &&
         !d.spec_contract_id.empty() && d.spec_contract_version != 0 &&
         d.credential_slots.size() <= kMaxCredentialSlots;
}

bool credential_slots_are_valid(const std::vector<TargetOnlyCredentialSlot>& slots) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const TargetOnlyCredentialSlot& slot = slots[i];
    if (slot.credential_role.empty() || slot.target_kind.empty() ||
        slot.credential_contract_id.empty()) {
      return false;
    }
    // Roles must differ within one plugin because material is looked up by role alone; two slots
    // may share a target kind.
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (slots[earlier].credential_role == slot.credential_role) return false;
    }
  }
  return true;
}

// The test for no nodes must precede the subtraction, which would wrap around on an unsigned 0.
// Three nodes need exactly two edges. Only the counts are checked here; check_graph_structure
// looks at how the nodes are joined.
bool graph_shape_is_valid(const TargetOnlyPluginGraph& g) {
  return !g.graph_id.empty() && g.graph_version != 0 && !g.execution_variant_id.empty() &&
         !g.nodes.empty() && g.nodes.size() <= kMaxGraphNodes &&
         g.edges.size() == g.nodes.size() - 1;
}

// Resolves the node's plugin among the descriptors indexed so far, then among
// all plugins of the list (a graph may chain a plugin registered later).
Result<TargetGraphNode> registered_graph_node(
    const TargetOnlyGraphNode& node, const TargetOnlyPluginRegistry::DescriptorIndex& index,
    const TargetOnlyPlugins& plugins) {
  const TargetOnlyPluginDescriptor* descriptor = nullptr;
  if (auto it = index.find({node.transport_id, node.contract_version}); it != index.end()) {
    descriptor = &it->second->descriptor();
  } else {
    // Reached for a plugin later in the list, which has not been checked yet. That does no harm,
    // as its own turn in validate_plugin_registry follows and a failure there rejects the whole
    // registry.
    for (const auto& plugin : plugins) {
      const TargetOnlyPluginDescriptor& d = plugin->descriptor();
      if (d.transport_id == node.transport_id && d.contract_version == node.contract_version) {
        // Keeping this address relies on descriptor() returning a reference to an object that
        // lasts, not a temporary.
        descriptor = &d;
        break;
      }
    }
  }
  if (descriptor == nullptr) return fail("target-only graph descriptor is not registered");
  TargetGraphNode converted;
  converted.node_id = node.node_id;
  converted.transport_id = node.transport_id;
  converted.input = node.input;
  converted.output = node.output;
  converted.contract_version = node.contract_version;
  converted.spec_contract_id = descriptor->spec_contract_id;
  converted.spec_contract_version = descriptor->spec_contract_version;
  // A compiled-in graph describes only the shape and has no target's spec, so the node gets an
  // empty object.
  converted.spec = json::JsonValue(json::JsonObject());
  return converted;
}

// Converts the plugin's graph into a TargetGraph so that plugin_graph_is_invalid can judge it. The
// first node without a registered descriptor ends the conversion with its own error.
Result<void> check_graph_structure(const TargetOnlyPluginGraph& graph,
                                   const TargetOnlyPluginRegistry::DescriptorIndex& index,
                                   const TargetOnlyPlugins& plugins) {
  TargetGraph converted;
  converted.graph_id = graph.graph_id;
  converted.graph_version = graph.graph_version;
  converted.execution_variant_id = graph.execution_variant_id;
  for (const TargetOnlyGraphNode& node : graph.nodes) {
    converted.nodes.push_back(TRY(registered_graph_node(node, index, plugins)));
  }
  for (const TargetOnlyGraphEdge& edge : graph.edges)
    converted.edges.push_back({edge.from, edge.to});
  converted.final_output = graph.final_output;
  if (plugin_graph_is_invalid(converted)) return fail("invalid target-only plugin graph");
  return ok();
}

}  // namespace

std::size_t TargetOnlyPluginRegistry::DescriptorKeyHash::operator()(
    const DescriptorKey& key) const noexcept {
  // Mixes in both fields that operator== compares, so equal keys hash alike and versions of one
  // transport tend to spread out.
  const std::size_t h = std::hash<std::string_view>{}(key.transport_id);
  return h ^ (std::hash<std::uint64_t>{}(key.contract_version) + 0x9e3779b97f4a7c15ull + (h << 6) +
              (h >> 2));
}

const TargetOnlyPlugin* TargetOnlyPluginRegistry::find_plugin(
    std::string_view transport_id, std::uint64_t contract_version) const {
  // Both parts must match: with the compiled-in list, "naive" with version 1 is found and with
  // version 2 gives null.
  const auto it = descriptors_.find({transport_id, contract_version});
  return it == descriptors_.end() ? nullptr : it->second;
}

const TargetOnlyPluginRegistry::GraphEntry* TargetOnlyPluginRegistry::find_graph(
    std::string_view execution_variant_id) const {
  const auto it = graphs_.find(execution_variant_id);
  return it == graphs_.end() ? nullptr : &it->second;
}

Result<TargetOnlyPluginRegistry> validate_plugin_registry(TargetOnlyPlugins plugins) {
  if (plugins.empty() || plugins.size() > kMaxPlugins) {
    return fail("invalid target-only plugin registry cardinality");
  }
  TargetOnlyPluginRegistry registry;
  // Holds views of the plugins' own text and serves only to find repeated ids during this call.
  std::set<std::string_view> graph_ids;
  for (const auto& plugin : plugins) {
    const TargetOnlyPluginDescriptor& descriptor = plugin->descriptor();
    if (!descriptor_is_valid(descriptor)) return fail("invalid target-only plugin descriptor");
    if (!credential_slots_are_valid(descriptor.credential_slots)) {
      return fail("invalid target-only plugin credential slot");
    }
    // Entered before the plugin's graphs are checked, so that their nodes can find this plugin in
    // the index. try_emplace leaves an existing entry alone and reports the duplicate.
    const auto [_, inserted] = registry.descriptors_.try_emplace(
        {descriptor.transport_id, descriptor.contract_version}, plugin.get());
    if (!inserted) return fail("duplicate target-only plugin descriptor");
    for (const TargetOnlyPluginGraph& graph : plugin->graphs()) {
      if (!graph_shape_is_valid(graph)) return fail("invalid target-only plugin graph");
      TRY(check_graph_structure(graph, registry.descriptors_, plugins));
      // Graph ids and variant ids must each be unique across all plugins, not just within one;
      // both kinds of repeat give the same text.
      if (!graph_ids.insert(graph.graph_id).second)
        return fail("duplicate target-only plugin graph");
      // Stores the address of the plugin's own graph, so the span from graphs() must refer to
      // storage that lasts as long as the plugin.
      const auto [__, added] = registry.graphs_.try_emplace(
          graph.execution_variant_id, TargetOnlyPluginRegistry::GraphEntry{&graph, plugin.get()});
      if (!added) return fail("duplicate target-only plugin graph");
    }
  }
  // Moving the vector hands over the unique_ptrs without relocating the plugins, so the pointers
  // and views in the indexes stay valid. It has to wait until the loop over the list has ended.
  registry.plugins_ = std::move(plugins);
  return registry;
}

TargetOnlyPluginRegistry build_plugin_registry_or_abort(TargetOnlyPlugins plugins) {
  auto registry = validate_plugin_registry(std::move(plugins));
  if (!registry) {
    fmt::print(stderr, "invalid compile-time target-only plugin registry: {}\n", registry.error());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
  // The move is required: the registry owns its plugins through unique_ptr and cannot be copied.
  return std::move(*registry);
}

TargetOnlyPluginRegistry build_target_only_plugin_registry() {
  return build_plugin_registry_or_abort(compiled_in_target_only_plugins());
}

const TargetOnlyPluginRegistry& target_only_plugin_registry() {
  // An invalid plugin list therefore aborts at the first call, not at program start.
  static const TargetOnlyPluginRegistry registry = build_target_only_plugin_registry();
  return registry;
}

}  // namespace tessaryn::runtime
