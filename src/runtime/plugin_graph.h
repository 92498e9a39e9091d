#pragma once

// The structural check of an execution graph, and the comparison of a
// profile connection's graph with the graphs the compiled-in plugins
// registered.

#include "runtime/managed_delivery_types.h"

namespace tessaryn::runtime {

// True when the graph is NOT one linear chain of 1 to 8 nodes that starts at
// a "direct" entry, feeds each node's output into the next node's input,
// never continues after a "full_tunnel" node and ends in its final output
// ("local_socks5" or "full_tunnel"). Texts compare as exact bytes.
bool plugin_graph_is_invalid(const TargetGraph& graph);

}  // namespace tessaryn::runtime
