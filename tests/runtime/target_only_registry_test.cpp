/*
 * Checks how a list of plugins is validated into an indexed registry, and what the registry
 * compiled into the program holds. Most cases start from a valid descriptor or graph, change one
 * thing, wrap the result into synthetic plugins and reduce the validator's answer to "ok" or its
 * exact error text. Comparing whole texts also pins which check speaks first when an input breaks
 * several rules. The later tests look at pointers held by the indexes, at the process-wide
 * registry under concurrent first use, and at the variant that aborts instead of returning an
 * error.
 */
#include "runtime/target_only_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace tessaryn::runtime {
namespace {

// A plugin whose descriptor and graphs the test writes.
class SyntheticPlugin final : public TargetOnlyPlugin {
 public:
  // Both arguments are taken by value and moved in, so the plugin owns all its data and the case
  // tables they came from may go away.
  SyntheticPlugin(TargetOnlyPluginDescriptor descriptor, std::vector<TargetOnlyPluginGraph> graphs)
      : descriptor_(std::move(descriptor)), graphs_(std::move(graphs)) {}
  const TargetOnlyPluginDescriptor& descriptor() const override { return descriptor_; }
  // The span views graphs_ itself. IndexesPointIntoThePlugins compares addresses inside it, so
  // returning a temporary or a fresh copy here would break that test.
  std::span<const TargetOnlyPluginGraph> graphs() const override { return graphs_; }
  // Accepts whatever it is given, so no result in these tests can depend on the content of a spec.
  SpecCheck check_spec(const json::JsonValue&) const override { return SpecCheck::accepted; }
  Result<RenderSecretPayload> parse_secret_payload(const json::JsonValue&, const BoundCredentials&,
                                                   std::string) const override {
    return fail("MANAGED_ENGINE_NOT_AVAILABLE");
  }

 private:
  TargetOnlyPluginDescriptor descriptor_;
  std::vector<TargetOnlyPluginGraph> graphs_;
};

// Fills each field with a value that validation accepts, so a case can spoil exactly one of them.
// The version argument sets contract_version only; spec_contract_version stays 1.
TargetOnlyPluginDescriptor descriptor(std::string transport_id, std::uint64_t version = 1) {
  return {.transport_id = std::move(transport_id),
          .upstream_modes = {"direct"},
          .output_mode = "local_socks5",
          .spec_contract_id = "spec-v1",
          .credential_slots = {{"frontend_auth", "kind", "contract-v1"}},
          .contract_version = version,
          .spec_contract_version = 1};
}

// One node of the plugin `transport_id` version 1, direct to local_socks5.
TargetOnlyPluginGraph graph(std::string graph_id, std::string variant, std::string transport_id) {
  // A single node goes with zero edges, and its output equals final_output. A case that replaces
  // the nodes has to bring edges and final_output into line, or it fails for a reason it did not
  // mean to test.
  return {.graph_id = std::move(graph_id),
          .execution_variant_id = std::move(variant),
          .nodes = {{"n", std::move(transport_id), "direct", "local_socks5", 1}},
          .edges = {},
          .final_output = "local_socks5",
          .graph_version = 1};
}

// Copyable data from which plugins are made. The case tables hold these rather than plugins,
// because a plugin sits behind a unique pointer and is handed over to the registry when it is
// validated.
struct PluginSpec {
  TargetOnlyPluginDescriptor descriptor;
  std::vector<TargetOnlyPluginGraph> graphs;
};

// Keeps the order: the plugin at position i comes from the spec at position i, which the tests
// that read plugins()[0] and plugins()[1] rely on. The list is taken by value, so a caller that
// passes a named vector can go on using it.
TargetOnlyPlugins plugins_of(std::vector<PluginSpec> specs) {
  TargetOnlyPlugins plugins;
  for (PluginSpec& s : specs) {
    plugins.push_back(
        std::make_unique<SyntheticPlugin>(std::move(s.descriptor), std::move(s.graphs)));
  }
  return plugins;
}

// Folds success and failure into one string, so that a table needs one expected column and a
// mismatch prints the error that really came back.
std::string outcome(std::vector<PluginSpec> specs) {
  auto registry = validate_plugin_registry(plugins_of(std::move(specs)));
  return registry ? "ok" : registry.error();
}

// Hands the change a mutable copy of the valid descriptor "t" and returns the result, which leaves
// the other fields valid.
template <class Change>
TargetOnlyPluginDescriptor changed(Change change) {
  TargetOnlyPluginDescriptor d = descriptor("t");
  change(d);
  return d;
}

// The graph's node names plugin "t" at version 1, the key of descriptor("t"). Registered beside
// that descriptor the unchanged graph is valid, so only the change decides the outcome.
template <class Change>
TargetOnlyPluginGraph changed_graph(Change change) {
  TargetOnlyPluginGraph g = graph("tgr_a", "a.v1", "t");
  change(g);
  return g;
}

// The accepted range ends at 64 plugins: none is refused, 64 pass, 65 are refused.
TEST(ValidatePluginRegistry, Cardinality) {
  EXPECT_EQ(outcome({}), "invalid target-only plugin registry cardinality");
  std::vector<PluginSpec> many;
  for (int i = 0; i < 64; ++i) {
    // Transport id, graph id and variant all carry the number, since a repeat of any of them would
    // be reported as a duplicate.
    const std::string t = fmt::format("t{}", i);
    many.push_back({descriptor(t), {graph(fmt::format("tgr_{}", i), fmt::format("v{}", i), t)}});
  }
  auto registry = validate_plugin_registry(plugins_of(many));
  ASSERT_TRUE(registry.has_value()) << registry.error();
  // One descriptor and one graph per plugin, so both indexes must reach the same size as the
  // plugin list.
  EXPECT_EQ(registry->plugins().size(), 64u);
  EXPECT_EQ(registry->descriptor_index().size(), 64u);
  EXPECT_EQ(registry->graph_index().size(), 64u);
  // The 65th plugin has a new transport id and no graphs, so nothing but the count can be at
  // fault.
  many.push_back({descriptor("t64"), {}});
  EXPECT_EQ(outcome(many), "invalid target-only plugin registry cardinality");
}

// Each row departs from the valid descriptor. Two error texts are told apart: one for the
// descriptor as a whole, including its number of slots, and one for the content of a single slot.
TEST(ValidatePluginRegistry, Descriptors) {
  const std::string invalid = "invalid target-only plugin descriptor";
  const std::string slot = "invalid target-only plugin credential slot";
  // A valid first slot for the rows whose fault, if any, lies in the second one.
  const TargetOnlyCredentialSlot s{"role", "kind", "contract"};
  struct Case {
    const char* name;
    TargetOnlyPluginDescriptor descriptor;
    std::string expected;
  };
  const Case cases[] = {
      {"valid", descriptor("t"), "ok"},
      {"empty transport", changed([](auto& d) { d.transport_id.clear(); }), invalid},
      {"contract version 0", changed([](auto& d) { d.contract_version = 0; }), invalid},
      {"no upstream modes", changed([](auto& d) { d.upstream_modes.clear(); }), invalid},
      {"empty spec contract", changed([](auto& d) { d.spec_contract_id.clear(); }), invalid},
      {"spec version 0", changed([](auto& d) { d.spec_contract_version = 0; }), invalid},
      {"output mode unchecked", changed([](auto& d) { d.output_mode.clear(); }), "ok"},
      {"no slots", changed([](auto& d) { d.credential_slots.clear(); }), "ok"},
      {"eight slots", changed([&](auto& d) {
         d.credential_slots.clear();
         // Roles r0 to r7 are distinct, so the row tests the count alone. Eight is the largest
         // number accepted; the next row repeats the loop with nine.
         for (int i = 0; i < 8; ++i)
           d.credential_slots.push_back({fmt::format("r{}", i), "k", "c"});
       }),
       "ok"},
      {"nine slots", changed([&](auto& d) {
         d.credential_slots.clear();
         for (int i = 0; i < 9; ++i)
           d.credential_slots.push_back({fmt::format("r{}", i), "k", "c"});
       }),
       invalid},
      {"nine slots, one empty", changed([&](auto& d) {
         d.credential_slots.assign(9, {"", "", ""});
       }),
       invalid},  // the descriptor check comes first
      {"empty role", changed([&](auto& d) {
         d.credential_slots = {s, {"", "k", "c"}};
       }),
       slot},
      {"empty kind", changed([&](auto& d) {
         d.credential_slots = {{"r", "", "c"}};
       }),
       slot},
      {"empty contract", changed([&](auto& d) {
         d.credential_slots = {{"r", "k", ""}};
       }),
       slot},
      {"repeated role", changed([&](auto& d) {
         // Kind and contract differ from those of the first slot, which shows that the role alone
         // has to be unique.
         d.credential_slots = {s, {"role", "k2", "c2"}};
       }),
       slot},
      {"roles compare as bytes", changed([&](auto& d) {
         d.credential_slots = {s, {"Role", "k", "c"}};
       }),
       "ok"},
  };
  for (const Case& c : cases) {
    // The descriptor is registered alone and without graphs. That is a valid plugin, so graph
    // rules cannot colour the result.
    EXPECT_EQ(outcome({{c.descriptor, {}}}), c.expected) << c.name;
  }
}

TEST(ValidatePluginRegistry, DescriptorKeys) {
  // The key is the transport id together with the contract version: "t" at 1 and "t" at 2 stand
  // side by side, while "t" at 1 twice is refused.
  EXPECT_EQ(outcome({{descriptor("t", 1), {}}, {descriptor("t", 2), {}}}), "ok");
  EXPECT_EQ(outcome({{descriptor("t", 1), {}}, {descriptor("t", 1), {}}}),
            "duplicate target-only plugin descriptor");
  // The same role in two descriptors is fine.
  EXPECT_EQ(outcome({{descriptor("a"), {}}, {descriptor("b"), {}}}), "ok");
}

// The accepted rows are chains of one to eight nodes with one edge fewer than nodes, where each
// node takes in what the one before it puts out. A node whose plugin is not registered has an
// error text of its own, as has a repeated graph id or variant.
TEST(ValidatePluginRegistry, Graphs) {
  const std::string invalid = "invalid target-only plugin graph";
  const std::string duplicate = "duplicate target-only plugin graph";
  const std::string unregistered = "target-only graph descriptor is not registered";
  // Nodes made here belong to plugin "t" at version 1, so they resolve against descriptor("t")
  // unless the case changes them afterwards.
  const auto node = [](std::string id, std::string input, std::string output) {
    return TargetOnlyGraphNode{std::move(id), "t", std::move(input), std::move(output), 1};
  };
  struct Case {
    const char* name;
    std::vector<PluginSpec> plugins;
    std::string expected;
  };
  const Case cases[] = {
      {"one graph", {{descriptor("t"), {graph("tgr_a", "a.v1", "t")}}}, "ok"},
      {"empty graph id",
       {{descriptor("t"), {changed_graph([](auto& g) { g.graph_id.clear(); })}}},
       invalid},
      {"graph version 0",
       {{descriptor("t"), {changed_graph([](auto& g) { g.graph_version = 0; })}}},
       invalid},
      {"empty variant",
       {{descriptor("t"), {changed_graph([](auto& g) { g.execution_variant_id.clear(); })}}},
       invalid},
      {"no nodes", {{descriptor("t"), {changed_graph([](auto& g) { g.nodes.clear(); })}}}, invalid},
      {"nine nodes",
       {{descriptor("t"), {changed_graph([&](auto& g) {
           // A well-formed chain apart from its length: n0 takes "direct", n8 gives
           // "local_socks5", "hop" joins the rest, and eight edges link nine nodes. Only the node
           // count can cause the refusal.
           g.nodes.clear();
           g.edges.clear();
           for (int i = 0; i < 9; ++i) {
             g.nodes.push_back(node(fmt::format("n{}", i), i == 0 ? "direct" : "hop",
                                    i == 8 ? "local_socks5" : "hop"));
             if (i > 0) g.edges.push_back({fmt::format("n{}", i - 1), fmt::format("n{}", i)});
           }
         })}}},
       invalid},
      {"eight-node chain",
       {{descriptor("t"), {changed_graph([&](auto& g) {
           // The longest chain accepted, with eight nodes and seven edges. The edge list needs no
           // clearing because graph() leaves it empty.
           g.nodes.clear();
           for (int i = 0; i < 8; ++i) {
             g.nodes.push_back(node(fmt::format("n{}", i), i == 0 ? "direct" : "hop",
                                    i == 7 ? "local_socks5" : "hop"));
             if (i > 0) g.edges.push_back({fmt::format("n{}", i - 1), fmt::format("n{}", i)});
           }
         })}}},
       "ok"},
      {"edges not nodes minus one",
       {{descriptor("t"), {changed_graph([](auto& g) {
           // One edge for one node, where zero would fit.
           g.edges.push_back({"n", "n"});
         })}}},
       invalid},
      {"structure broken",
       {{descriptor("t"), {changed_graph([](auto& g) { g.nodes[0].input = "local_socks5"; })}}},
       invalid},
      {"self edge",
       {{descriptor("t"), {changed_graph([&](auto& g) {
           // Two nodes and one edge satisfy the count, and "b" takes and gives "x", so the modes
           // along the edge match too. What remains wrong is the edge from "b" to itself, which
           // leaves "a" unconnected.
           g.nodes = {node("a", "direct", "x"), node("b", "x", "x")};
           g.edges = {{"b", "b"}};
           g.final_output = "x";
         })}}},
       invalid},
      {"cycle",
       {{descriptor("t"), {changed_graph([&](auto& g) {
           // Three nodes and two edges satisfy the count, and the modes between "x" and "y" match
           // in both directions. The two feed each other while "z" stands apart with a proper
           // start and end, so counting edges is not enough to find this.
           g.nodes = {node("x", "a", "a"), node("y", "a", "a"),
                      node("z", "direct", "local_socks5")};
           g.edges = {{"x", "y"}, {"y", "x"}};
         })}}},
       invalid},
      {"unknown node plugin",
       {{descriptor("t"), {changed_graph([](auto& g) { g.nodes[0].transport_id = "q"; })}}},
       unregistered},
      {"unknown node version",
       {{descriptor("t"), {changed_graph([](auto& g) { g.nodes[0].contract_version = 2; })}}},
       unregistered},
      {"node plugin registered later",
       {{descriptor("t"), {changed_graph([](auto& g) { g.nodes[0].transport_id = "later"; })}},
        {descriptor("later"), {}}},
       "ok"},
      {"chain across plugins",
       {{descriptor("t"), {changed_graph([&](auto& g) {
           // The first node belongs to "t", the second to "u", and the second takes the
           // "local_socks5" that the first gives. The final output has to follow the last node,
           // hence "full_tunnel".
           g.nodes = {node("a", "direct", "local_socks5"),
                      node("b", "local_socks5", "full_tunnel")};
           g.nodes[1].transport_id = "u";
           g.edges = {{"a", "b"}};
           g.final_output = "full_tunnel";
         })}},
        {descriptor("u"), {}}},
       "ok"},
      {"duplicate graph id in two plugins",
       {{descriptor("t"), {graph("tgr_a", "a.v1", "t")}},
        {descriptor("u"), {graph("tgr_a", "b.v1", "u")}}},
       duplicate},
      {"duplicate variant in two plugins",
       {{descriptor("t"), {graph("tgr_a", "a.v1", "t")}},
        {descriptor("u"), {graph("tgr_b", "a.v1", "u")}}},
       duplicate},
      {"duplicate graph id in one plugin",
       {{descriptor("t"), {graph("tgr_a", "a.v1", "t"), graph("tgr_a", "b.v1", "t")}}},
       duplicate},
  };
  // Copies of the specs go into each check, so the table itself stays constant.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.plugins), c.expected) << c.name;
  }
}

// The indexes hand out pointers, and these must name the very objects the registry owns, also
// after the registry has been returned inside its result.
TEST(ValidatePluginRegistry, IndexesPointIntoThePlugins) {
  auto registry = validate_plugin_registry(
      plugins_of({{descriptor("t", 1), {graph("tgr_a", "a.v1", "t"), graph("tgr_b", "b.v1", "t")}},
                  {descriptor("t", 2), {}}}));
  ASSERT_TRUE(registry.has_value());
  const TargetOnlyPlugin* first = registry->plugins()[0].get();
  EXPECT_EQ(registry->find_plugin("t", 1), first);
  EXPECT_EQ(registry->find_plugin("t", 2), registry->plugins()[1].get());
  // A miss is a null pointer, both for an unknown version and for an id that differs only in case.
  EXPECT_EQ(registry->find_plugin("t", 3), nullptr);
  EXPECT_EQ(registry->find_plugin("T", 1), nullptr);
  const auto* entry = registry->find_graph("b.v1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->plugin, first);
  // "b.v1" is the second graph of the first plugin, so the entry must point at element 1 of that
  // plugin's own list, not at a copy.
  EXPECT_EQ(entry->graph, &first->graphs()[1]);
  EXPECT_EQ(registry->find_graph("c.v1"), nullptr);
}

// Pins the built-in set: adding, removing or renaming a plugin or variant means changing the
// expectations here as well.
TEST(CompiledInRegistry, FourDescriptorsAndSixGraphs) {
  const TargetOnlyPluginRegistry& registry = target_only_plugin_registry();
  std::vector<std::string> order;
  for (const auto& plugin : registry.plugins()) order.push_back(plugin->descriptor().transport_id);
  EXPECT_EQ(order, (std::vector<std::string>{"naive", "caskline", "trust_tunnel", "vless"}));
  EXPECT_EQ(registry.descriptor_index().size(), 4u);
  // Collected into an ordered set, so the comparison does not depend on the order in which the
  // index is walked.
  std::set<std::string> variants;
  for (const auto& [variant, entry] : registry.graph_index()) {
    variants.emplace(variant);
    // The key of an entry must be the variant id of the graph it leads to.
    EXPECT_EQ(entry.graph->execution_variant_id, variant);
  }
  EXPECT_EQ(variants,
            (std::set<std::string>{"caskline.direct_tls.v2", "caskline.http_connect_tls.v2",
                                   "caskline.websocket_tls.v2", "naive.default.v2",
                                   "trust_tunnel.default.v2", "vless.websocket.v2"}));
  // The caskline plugin returns its graphs in this order.
  const auto caskline = registry.find_plugin("caskline", 1)->graphs();
  // Stops the test on a wrong count, because the lines below would read past the end of the span.
  ASSERT_EQ(caskline.size(), 3u);
  EXPECT_EQ(caskline[0].graph_id, "tgr_fX2csrieFcM1c5_4Qql5_w");
  EXPECT_EQ(caskline[1].graph_id, "tgr_9PogymrN5s0itZRNRTggWA");
  EXPECT_EQ(caskline[2].graph_id, "tgr_RuONx92uC2ZiXTNk67vKyw");
}

// Eight threads ask for the registry and must all get the same address.
TEST(CompiledInRegistry, BuiltOnceForConcurrentFirstUsers) {
  std::vector<const TargetOnlyPluginRegistry*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element and the vector is never resized, so no lock is
    // needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&seen, i] { seen[i] = &target_only_plugin_registry(); });
  }
  // Joining comes before reading, as it makes the threads' writes visible here.
  for (std::thread& t : threads) t.join();
  for (const auto* registry : seen) EXPECT_EQ(registry, seen.front());
}

TEST(BrokenRegistryDeathTest, AbortsWithTheFailureText) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which matters in a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is matched against what the dying process wrote to standard error, so the
  // reason has to be printed before the abort.
  EXPECT_DEATH(build_plugin_registry_or_abort({}),
               "invalid compile-time target-only plugin registry: invalid target-only plugin "
               "registry cardinality");
  EXPECT_DEATH(
      build_plugin_registry_or_abort(plugins_of({{descriptor("t"), {}}, {descriptor("t"), {}}})),
      "invalid compile-time target-only plugin registry: duplicate target-only plugin "
      "descriptor");
}

}  // namespace
}  // namespace tessaryn::runtime
