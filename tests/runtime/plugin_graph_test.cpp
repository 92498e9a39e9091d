/*
 * Checks plugin_graph_is_invalid against a table of small graphs, both valid and invalid. graph_of
 * turns literal node and edge lists into a graph, and chain builds longer ones for the length
 * limit. The checked function answers with a single bool, so a case cannot show which rule refused
 * the graph. A new case should therefore differ from a valid graph in as little as possible.
 */
#include "runtime/plugin_graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace tessaryn::runtime {
namespace {

struct NodeShape {
  const char* id;
  const char* input;
  const char* output;
};
// Both ends are node ids as text and are not checked against the node list, which lets a case name
// an unknown node such as "q".
struct EdgeShape {
  const char* from;
  const char* to;
};

// Copies the shapes as they stand, without repairing or refusing anything, so that broken graphs
// reach the function under test.
TargetGraph graph_of(std::vector<NodeShape> nodes, std::vector<EdgeShape> edges,
                     const char* final_output) {
  TargetGraph graph;
  graph.graph_id = "tgr_ysNYzIiS9Tj0IkbCWCTNRA";
  graph.graph_version = 1;
  graph.execution_variant_id = "synthetic.v1";
  for (const NodeShape& n : nodes) {
    TargetGraphNode node;
    node.node_id = n.id;
    // The transport is the same for each node, so the cases differ in structure only.
    node.transport_id = "naive";
    node.input = n.input;
    node.output = n.output;
    node.contract_version = 1;
    graph.nodes.push_back(std::move(node));
  }
  for (const EdgeShape& e : edges) graph.edges.push_back({e.from, e.to});
  graph.final_output = final_output;
  return graph;
}

// A chain n0 -> n1 -> ... of `count` nodes ending in local_socks5.
TargetGraph chain(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(fmt::format("n{}", i));
  // Starts from an empty graph to get the same fixed fields as the table's other cases, then adds
  // nodes whose ids are made at run time.
  TargetGraph graph = graph_of({}, {}, "local_socks5");
  for (std::size_t i = 0; i < count; ++i) {
    TargetGraphNode node;
    node.node_id = ids[i];
    node.transport_id = "naive";
    // For a count of 3 the nodes run direct to hop, hop to hop, and hop to local_socks5, joined by
    // two edges. For a count of 1 the single node is both first and last and gets direct and
    // local_socks5.
    node.input = i == 0 ? "direct" : "hop";
    node.output = i + 1 == count ? "local_socks5" : "hop";
    node.contract_version = 1;
    graph.nodes.push_back(std::move(node));
    // The first node has no predecessor; without the guard, i - 1 would wrap around and index
    // outside ids.
    if (i > 0) graph.edges.push_back({ids[i - 1], ids[i]});
  }
  return graph;
}

// The flag is the expected return value, so true means that the graph must be refused.
struct GraphCase {
  const char* name;
  TargetGraph graph;
  bool invalid;
};

TEST(PluginGraphIsInvalid, StructureRules) {
  // Several cases keep the edge count at nodes minus one so that counting alone cannot refuse
  // them. In "cycle beside the entry", three nodes have two edges and matching inputs and outputs,
  // but x and y only feed each other and z never reaches them. In "repeated edge" the count is
  // right too, yet z is left unconnected. The chains of eight and nine nodes mark the length
  // limit, and "edges out of order" shows that the listing order of edges does not matter.
  const GraphCase cases[] = {
      {"single node", graph_of({{"a", "direct", "local_socks5"}}, {}, "local_socks5"), false},
      {"single full tunnel", graph_of({{"a", "direct", "full_tunnel"}}, {}, "full_tunnel"), false},
      {"entry not direct", graph_of({{"a", "local_socks5", "local_socks5"}}, {}, "local_socks5"),
       true},
      {"two-node chain",
       graph_of({{"x", "direct", "raw_tcp"}, {"y", "raw_tcp", "local_socks5"}}, {{"x", "y"}},
                "local_socks5"),
       false},
      {"edge after full tunnel",
       graph_of({{"x", "direct", "full_tunnel"}, {"y", "full_tunnel", "local_socks5"}},
                {{"x", "y"}}, "local_socks5"),
       true},
      {"cycle beside the entry",
       graph_of({{"x", "a", "a"}, {"y", "a", "a"}, {"z", "direct", "local_socks5"}},
                {{"x", "y"}, {"y", "x"}}, "local_socks5"),
       true},
      {"self edge", graph_of({{"x", "direct", "a"}, {"y", "a", "a"}}, {{"y", "y"}}, "local_socks5"),
       true},
      {"final output raw_tcp", graph_of({{"a", "direct", "raw_tcp"}}, {}, "raw_tcp"), true},
      {"last node output differs", graph_of({{"a", "direct", "local_socks5"}}, {}, "full_tunnel"),
       true},
      {"no nodes", graph_of({}, {}, "local_socks5"), true},
      {"eight nodes", chain(8), false},
      {"nine nodes", chain(9), true},
      {"edges not nodes minus one",
       graph_of({{"a", "direct", "local_socks5"}}, {{"a", "a"}}, "local_socks5"), true},
      {"missing edge",
       graph_of({{"x", "direct", "hop"}, {"y", "hop", "local_socks5"}}, {}, "local_socks5"), true},
      {"repeated node id",
       graph_of({{"x", "direct", "hop"}, {"x", "hop", "local_socks5"}}, {{"x", "x"}},
                "local_socks5"),
       true},
      {"edge from unknown node",
       graph_of({{"x", "direct", "hop"}, {"y", "hop", "local_socks5"}}, {{"q", "y"}},
                "local_socks5"),
       true},
      {"edge to unknown node",
       graph_of({{"x", "direct", "hop"}, {"y", "hop", "local_socks5"}}, {{"x", "q"}},
                "local_socks5"),
       true},
      {"output does not feed input",
       graph_of({{"x", "direct", "hop"}, {"y", "raw_tcp", "local_socks5"}}, {{"x", "y"}},
                "local_socks5"),
       true},
      {"repeated edge",
       graph_of({{"x", "direct", "hop"}, {"y", "hop", "local_socks5"}, {"z", "hop", "hop"}},
                {{"x", "y"}, {"x", "y"}}, "local_socks5"),
       true},
      {"fan out",
       graph_of(
           {{"x", "direct", "hop"}, {"y", "hop", "local_socks5"}, {"z", "hop", "local_socks5"}},
           {{"x", "y"}, {"x", "z"}}, "local_socks5"),
       true},
      {"fan in",
       graph_of({{"x", "direct", "hop"}, {"y", "direct", "hop"}, {"z", "hop", "local_socks5"}},
                {{"x", "z"}, {"y", "z"}}, "local_socks5"),
       true},
      {"edges out of order",
       graph_of({{"x", "direct", "a"}, {"y", "a", "b"}, {"z", "b", "local_socks5"}},
                {{"y", "z"}, {"x", "y"}}, "local_socks5"),
       false},
      {"names compare as bytes", graph_of({{"x", "Direct", "local_socks5"}}, {}, "local_socks5"),
       true},
  };
  for (const GraphCase& c : cases) {
    EXPECT_EQ(plugin_graph_is_invalid(c.graph), c.invalid) << c.name;
  }
}

}  // namespace
}  // namespace tessaryn::runtime
