#include "runtime/plugin_graph.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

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
  if (graph.edges.size() != count - 1) return true;
  if (!is_final_output(graph.final_output)) return true;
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
    if (visited[current]) return true;
    visited[current] = true;
    ++visited_count;
    if (next[current] == count) break;
    current = next[current];
  }
  if (graph.nodes[current].output != graph.final_output) return true;
  return visited_count != count;
}

}  // namespace tessaryn::runtime
