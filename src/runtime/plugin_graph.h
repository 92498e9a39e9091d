#pragma once

// The structural check of an execution graph, and the comparison of a
// profile connection's graph with the graphs the compiled-in plugins
// registered.

#include "runtime/managed_delivery_types.h"
#include "runtime/target_only_registry.h"

namespace tessaryn::runtime {

// True when the graph is NOT one linear chain of 1 to 8 nodes that starts at
// a "direct" entry, feeds each node's output into the next node's input,
// never continues after a "full_tunnel" node and ends in its final output
// ("local_socks5" or "full_tunnel"). Texts compare as exact bytes.
bool plugin_graph_is_invalid(const TargetGraph& graph);

enum class PlanGraphMatch {
  matched,         // equals a registered graph and every node passed its plugin's checks
  not_registered,  // no registered graph for the variant, or a node's plugin is unknown
  mismatch,        // a registered graph exists, but this one differs or a node failed a check
};

// Compares the connection's graph, field by field and position by position,
// with the graph registered for its execution variant, then checks each node
// against its plugin: spec contract, input and output modes, the transport spec itself
// and the binding of its credential references to the payload's materials.
PlanGraphMatch match_plan_graph(const TargetOnlyPluginRegistry& registry,
                                const TargetProfileConnection& connection,
                                const CredentialTargetSecretPayload& payload);

}  // namespace tessaryn::runtime
