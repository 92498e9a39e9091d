/*
 * Judges execution graphs in two separate ways. One function looks at the shape alone: it turns
 * node ids into positions, counts the edges at each node and walks the chain from its single
 * entry. The other finds the graph registered for the connection's execution variant, demands
 * equality position by position, and only then lets each node's plugin check the spec and the
 * credential references. Neither calls the other, so a caller that needs both answers must ask for
 * both.
 */
#include "runtime/plugin_graph.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "runtime/plugin_execution.h"

namespace tessaryn::runtime {

namespace {

constexpr std::size_t kMaxGraphNodes = 8;

bool is_final_output(std::string_view output) {
  return output == "local_socks5" || output == "full_tunnel";
}

std::optional<std::size_t> node_index(const TargetGraph& graph, std::string_view node_id) {
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    if (graph.nodes[i].node_id == node_id) return i;
  }
  return std::nullopt;
}

}  // namespace

bool plugin_graph_is_invalid(const TargetGraph& graph) {
  const std::size_t count = graph.nodes.size();
  if (count < 1 || count > kMaxGraphNodes) return true;
  // A chain of three nodes has exactly two edges. With at most one edge in and one out per node,
  // this count leaves one chain, possibly beside closed loops, which the walk at the end finds.
  if (graph.edges.size() != count - 1) return true;
  if (!is_final_output(graph.final_output)) return true;
  // Ids must be unique before any edge is resolved, because node_index returns the first match and
  // would hide a second node of the same name.
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = i + 1; j < count; ++j) {
      if (graph.nodes[i].node_id == graph.nodes[j].node_id) return true;
    }
  }

  std::vector<std::size_t> outgoing(count, 0);
  std::vector<std::size_t> incoming(count, 0);
  std::vector<std::size_t> next(count, count);  // the first edge's target, count when none
  for (std::size_t e = 0; e < graph.edges.size(); ++e) {
    const TargetGraphEdge& edge = graph.edges[e];
    const auto from = node_index(graph, edge.from);
    if (!from) return true;
    const auto to = node_index(graph, edge.to);
    if (!to) return true;
    if (*from == *to) return true;
    if (graph.nodes[*from].output != graph.nodes[*to].input) return true;
    for (std::size_t earlier = 0; earlier < e; ++earlier) {
      if (graph.edges[earlier].from == edge.from && graph.edges[earlier].to == edge.to) return true;
    }
    // Counts first and compares after, so the second edge leaving or entering a node fails here
    // and a single next slot per node is enough.
    if (++outgoing[*from] > 1 || ++incoming[*to] > 1) return true;
    if (next[*from] == count) next[*from] = *to;
  }

  std::optional<std::size_t> entry;
  for (std::size_t i = 0; i < count; ++i) {
    if (incoming[i] != 0) continue;
    if (entry) return true;
    entry = i;
  }
  if (!entry || graph.nodes[*entry].input != "direct") return true;
  for (std::size_t i = 0; i < count; ++i) {
    if (graph.nodes[i].output == "full_tunnel" && outgoing[i] != 0) return true;
  }

  std::vector<bool> visited(count, false);
  std::size_t visited_count = 0;
  std::size_t current = *entry;
  for (;;) {
    // Each step marks one more node, so the loop ends after at most count steps.
    if (visited[current]) return true;
    visited[current] = true;
    ++visited_count;
    if (next[current] == count) break;
    current = next[current];
  }
  if (graph.nodes[current].output != graph.final_output) return true;
  // With nodes A, B, C and edges B to C and C to B, the edge count is right and A is the only
  // entry, but the walk sees one node of three.
  return visited_count != count;
}

PlanGraphMatch match_plan_graph(const TargetOnlyPluginRegistry& registry,
                                const TargetProfileConnection& connection,
                                const CredentialTargetSecretPayload& payload) {
  const TargetGraph& graph = connection.graph;
  const auto* entry = registry.find_graph(graph.execution_variant_id);
  if (entry == nullptr) return PlanGraphMatch::not_registered;
  const TargetOnlyPluginGraph& registered = *entry->graph;
  if (graph.graph_id != registered.graph_id || graph.graph_version != registered.graph_version ||
      graph.nodes.size() != registered.nodes.size() ||
      graph.edges.size() != registered.edges.size() ||
      graph.final_output != registered.final_output) {
    return PlanGraphMatch::mismatch;
  }
  // The sizes were compared above, so the same index is valid in both lists. Order matters: the
  // same nodes listed differently are a mismatch.
  for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
    const TargetGraphNode& node = graph.nodes[i];
    const TargetOnlyGraphNode& expected = registered.nodes[i];
    if (node.node_id != expected.node_id || node.transport_id != expected.transport_id ||
        node.contract_version != expected.contract_version || node.input != expected.input ||
        node.output != expected.output) {
      return PlanGraphMatch::mismatch;
    }
  }
  for (std::size_t i = 0; i < graph.edges.size(); ++i) {
    if (graph.edges[i].from != registered.edges[i].from ||
        graph.edges[i].to != registered.edges[i].to) {
      return PlanGraphMatch::mismatch;
    }
  }
  // An empty graph equal to an empty registered one matches here, before any plugin is looked up.
  if (graph.nodes.empty()) return PlanGraphMatch::matched;
  if (registry.descriptor_index().empty()) return PlanGraphMatch::not_registered;

  for (const TargetGraphNode& node : graph.nodes) {
    const TargetOnlyPlugin* plugin = registry.find_plugin(node.transport_id, node.contract_version);
    if (plugin == nullptr) return PlanGraphMatch::not_registered;
    const TargetOnlyPluginDescriptor& descriptor = plugin->descriptor();
    // The order of the tests matters: has_value must come before the spec is dereferenced. The
    // result of the binding is dropped, since only its success counts here.
    const bool fits =
        node.spec_contract_id == descriptor.spec_contract_id &&
        node.spec_contract_version == descriptor.spec_contract_version &&
        std::find(descriptor.upstream_modes.begin(), descriptor.upstream_modes.end(), node.input) !=
            descriptor.upstream_modes.end() &&
        node.output == descriptor.output_mode && node.spec.has_value() &&
        plugin->check_spec(*node.spec) == SpecCheck::accepted &&
        bind_credential_refs(node.credential_refs, descriptor.credential_slots, payload.materials)
            .has_value();
    if (!fits) return PlanGraphMatch::mismatch;
  }
  return PlanGraphMatch::matched;
}

}  // namespace tessaryn::runtime
