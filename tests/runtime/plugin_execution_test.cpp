/*
 * Follows a credential target payload up to the secret a plugin produces: binding references to
 * materials, matching a profile's graph against the registry, then running the plugin. The
 * published capabilities list is checked as well. Most tests take a valid payload, change one
 * thing and expect one result, so a failing row points at a single rule. The last two build a
 * registry from a synthetic plugin, which allows two-node graphs, error codes of its own and a
 * chosen registration order.
 */
#include "runtime/plugin_execution.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "plugin_fixtures.h"
#include "runtime/plugin_graph.h"

namespace tessaryn::runtime {
namespace {

using namespace fixtures;

// The comparison is on exact text, so the order of members and list entries counts as much as the
// values. Graphs are sorted by graph_id in byte order, digits before capitals before small
// letters, which is why trust_tunnel comes first here; descriptors are sorted by transport_id. A
// change to a compiled-in contract, version or graph has to be repeated in this string.
constexpr std::string_view kCapabilities =
    R"({"credential_target_envelope_version":2,"credential_target_only":true,)"
    R"("max_local_policy_bytes":131072,"max_profiles_bundle_bytes":786432,"platform":"windows",)"
    R"("plugin_descriptor_contracts":[)"
    R"({"contract_version":1,"spec_contract_id":"caskline-spec-v1","spec_contract_version":1,"transport_id":"caskline"},)"
    R"({"contract_version":1,"spec_contract_id":"naive-spec-v1","spec_contract_version":1,"transport_id":"naive"},)"
    R"({"contract_version":1,"spec_contract_id":"trust-tunnel-spec-v1","spec_contract_version":1,"transport_id":"trust_tunnel"},)"
    R"({"contract_version":1,"spec_contract_id":"vless-spec-v1","spec_contract_version":1,"transport_id":"vless"}],)"
    R"("plugin_graph_contracts":[)"
    R"({"execution_variant_id":"trust_tunnel.default.v2","graph_id":"tgr_4X1rQh1tzylCiNc026X57w","graph_version":1},)"
    R"({"execution_variant_id":"caskline.http_connect_tls.v2","graph_id":"tgr_9PogymrN5s0itZRNRTggWA","graph_version":1},)"
    R"({"execution_variant_id":"caskline.websocket_tls.v2","graph_id":"tgr_RuONx92uC2ZiXTNk67vKyw","graph_version":1},)"
    R"({"execution_variant_id":"vless.websocket.v2","graph_id":"tgr_ca8gn0--8CKku6KyLuSLNg","graph_version":1},)"
    R"({"execution_variant_id":"caskline.direct_tls.v2","graph_id":"tgr_fX2csrieFcM1c5_4Qql5_w","graph_version":1},)"
    R"({"execution_variant_id":"naive.default.v2","graph_id":"tgr_ysNYzIiS9Tj0IkbCWCTNRA","graph_version":1}],)"
    R"("plugin_graph_envelope_version":1,"schema_version":2})";

TEST(BuildExecutionCapabilities, CompiledInGolden) {
  EXPECT_EQ(json::to_compact_json(build_execution_capabilities(target_only_plugin_registry())),
            kCapabilities);
}

// --- binding -------------------------------------------------------------

TEST(BindCredentialRefs, ExactlyTheSlotRolesEachOnce) {
  // The second and third values of a slot must equal the second and third values of the material
  // that is bound to its role.
  const std::vector<TargetOnlyCredentialSlot> two_slots = {{"front", "kf", "cf"},
                                                           {"back", "kb", "cb"}};
  TargetMaterials materials;
  materials.emplace("t1", TargetMaterial{"t1", "kf", "cf", crypto::SecretString("{}")});
  materials.emplace("t2", TargetMaterial{"t2", "kb", "cb", crypto::SecretString("{}")});
  // Stored under "t3" but carrying the id "other", for the row where the map key and the
  // material's own id disagree.
  materials.emplace("t3", TargetMaterial{"other", "kf", "cf", crypto::SecretString("{}")});

  // The references come in the opposite order to the slots, since they are matched by role and not
  // by position.
  auto bound = bind_credential_refs(
      std::vector<TargetCredentialRef>{{"back", "t2"}, {"front", "t1"}}, two_slots, materials);
  ASSERT_TRUE(bound.has_value());
  ASSERT_EQ(bound->size(), 2u);
  // The result holds pointers to the entries of `materials`, not copies, so the map must outlive
  // it and keep those entries.
  EXPECT_EQ(bound->at("front"), &materials.at("t1"));
  EXPECT_EQ(bound->at("back"), &materials.at("t2"));
  // No slots and no references is a valid binding, even when materials are left over.
  EXPECT_TRUE(bind_credential_refs({}, {}, materials).has_value());

  struct Case {
    const char* name;
    std::vector<TargetCredentialRef> refs;
    std::vector<TargetOnlyCredentialSlot> slots;
  };
  const std::vector<TargetOnlyCredentialSlot> one_slot = {{"front", "kf", "cf"}};
  // The row with a repeated role has two references for two slots, so comparing the counts would
  // not be enough to refuse it. The last row likewise has equal counts, but its second slot
  // repeats a role and "x" belongs to no slot. Roles are compared with their letter case, so
  // "Front" does not fill "front".
  const Case failures[] = {
      {"more references than slots", {{"front", "t1"}, {"extra", "t2"}}, one_slot},
      {"fewer references than slots", {{"front", "t1"}}, two_slots},
      {"repeated role", {{"front", "t1"}, {"front", "t1"}}, two_slots},
      {"role of no slot", {{"Front", "t1"}}, one_slot},
      {"no material", {{"front", "t9"}}, one_slot},
      {"material of another target id", {{"front", "t3"}}, one_slot},
      {"material of another kind", {{"front", "t2"}}, {{"front", "kb", "cf"}}},
      {"material of another contract", {{"front", "t1"}}, {{"front", "kf", "cb"}}},
      {"repeated slot role",
       {{"front", "t1"}, {"x", "t1"}},
       {{"front", "kf", "cf"}, {"front", "kf", "cf"}}},
  };
  // The error is the same for each cause, so the row's name is the only hint to which rule broke.
  for (const Case& c : failures) {
    auto failed = bind_credential_refs(c.refs, c.slots, materials);
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error(), "MANAGED_ENGINE_NOT_AVAILABLE") << c.name;
  }
}

// --- matching --------------------------------------------------------------

template <class Change>
PlanGraphMatch match_after(Change change) {
  // Starts from a naive payload that matches as it is; the "as registered" row proves that, and
  // the other rows depend on it.
  CredentialTargetSecretPayload payload =
      payload_for(kNaive, kNaiveSpec, R"({"username":"u","password":"p"})");
  // The change gets the connection for edits to the graph and the payload for edits to the
  // materials. The connection lives inside the payload, so both edits are seen by the match below.
  change(payload, payload.profile_connections.at("prf_1"));
  return match_plan_graph(target_only_plugin_registry(), payload.profile_connections.at("prf_1"),
                          payload);
}

// Only a variant the registry does not know gives not_registered. Once the variant is found, a
// difference in the graph, its nodes, a spec or the credentials gives mismatch.
TEST(MatchPlanGraph, ComparesWithTheRegisteredGraphAndChecksEachNode) {
  using P = CredentialTargetSecretPayload;
  using C = TargetProfileConnection;
  struct Case {
    const char* name;
    std::function<void(P&, C&)> change;
    PlanGraphMatch expected;
  };
  // Support state plays no part in matching; an unsupported connection is turned away later, by
  // execute_target_plugin.
  const Case cases[] = {
      {"as registered", [](P&, C&) {}, PlanGraphMatch::matched},
      {"unknown variant", [](P&, C& c) { c.graph.execution_variant_id = "naive.default.v3"; },
       PlanGraphMatch::not_registered},
      {"graph version 2", [](P&, C& c) { c.graph.graph_version = 2; }, PlanGraphMatch::mismatch},
      {"other graph id", [](P&, C& c) { c.graph.graph_id = "tgr_ca8gn0--8CKku6KyLuSLNg"; },
       PlanGraphMatch::mismatch},
      {"final output", [](P&, C& c) { c.graph.final_output = "full_tunnel"; },
       PlanGraphMatch::mismatch},
      {"extra node", [](P&, C& c) { c.graph.nodes.push_back(c.graph.nodes[0]); },
       PlanGraphMatch::mismatch},
      {"extra edge",
       [](P&, C& c) {
         c.graph.edges.push_back({"naive", "naive"});
       },
       PlanGraphMatch::mismatch},
      {"node id", [](P&, C& c) { c.graph.nodes[0].node_id = "Naive"; }, PlanGraphMatch::mismatch},
      {"node transport", [](P&, C& c) { c.graph.nodes[0].transport_id = "vless"; },
       PlanGraphMatch::mismatch},
      {"node contract version", [](P&, C& c) { c.graph.nodes[0].contract_version = 2; },
       PlanGraphMatch::mismatch},
      {"node input", [](P&, C& c) { c.graph.nodes[0].input = "local_socks5"; },
       PlanGraphMatch::mismatch},
      {"node output", [](P&, C& c) { c.graph.nodes[0].output = "full_tunnel"; },
       PlanGraphMatch::mismatch},
      {"spec contract", [](P&, C& c) { c.graph.nodes[0].spec_contract_id = "naive-spec-v2"; },
       PlanGraphMatch::mismatch},
      {"spec contract version", [](P&, C& c) { c.graph.nodes[0].spec_contract_version = 2; },
       PlanGraphMatch::mismatch},
      {"spec absent", [](P&, C& c) { c.graph.nodes[0].spec.reset(); }, PlanGraphMatch::mismatch},
      {"spec refused",
       [](P&, C& c) {
         // Unlike the row above, a spec is present and parses, so this one reaches the plugin's
         // own check of its content.
         c.graph.nodes[0].spec =
             parse(R"({"host":"a.example","port":443,"tls_server_name":"A.example"})");
       },
       PlanGraphMatch::mismatch},
      {"material of another kind",
       [](P& p, C&) { p.materials.at("tgt_1").target_kind = "vless_uuid"; },
       PlanGraphMatch::mismatch},
      {"two references",
       [](P&, C& c) {
         // The added reference names a material that exists, so the fault is having one reference
         // more than the plugin has slots.
         c.graph.nodes[0].credential_refs.push_back({"backend_auth", "tgt_1"});
       },
       PlanGraphMatch::mismatch},
      {"unsupported is still matched",
       [](P&, C& c) { c.support_state = TargetSupportState::unsupported; },
       PlanGraphMatch::matched},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_after(c.change), c.expected) << c.name;
  }
}

// The secrets are empty objects, yet the graphs match: matching looks at a material's kind and
// contract but does not need usable secret content. That is checked when the plugin runs.
TEST(MatchPlanGraph, EveryCompiledInGraphMatchesItsOwnShape) {
  const PluginShape shapes[] = {kNaive, kVless, kCasklineDirect, kTrustTunnel};
  const std::string_view specs[] = {kNaiveSpec, kVlessSpec, kCasklineSpec, kTrustTunnelSpec};
  // The two arrays are parallel, so a new shape needs its spec at the same place and a higher
  // bound here.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto payload = payload_for(shapes[i], specs[i], "{}");
    EXPECT_EQ(match_plan_graph(target_only_plugin_registry(),
                               payload.profile_connections.at("prf_1"), payload),
              PlanGraphMatch::matched)
        << shapes[i].variant;
  }
  // These variants reuse the shape and spec of the direct caskline graph and differ from it in
  // variant and graph id.
  for (const char* variant : {"caskline.http_connect_tls.v2", "caskline.websocket_tls.v2"}) {
    PluginShape shape = kCasklineDirect;
    shape.variant = variant;
    // The id is taken from the registry, so this loop does not test its value; the golden text in
    // kCapabilities does.
    shape.graph_id = target_only_plugin_registry().find_graph(variant)->graph->graph_id.c_str();
    const auto payload = payload_for(shape, kCasklineSpec, "{}");
    EXPECT_EQ(match_plan_graph(target_only_plugin_registry(),
                               payload.profile_connections.at("prf_1"), payload),
              PlanGraphMatch::matched)
        << variant;
  }
}

// --- execution -------------------------------------------------------------

TEST(ExecuteTargetPlugin, RunsTheMatchedPlugin) {
  // Execution does need the secret's content, so a full username and password are given here.
  const auto payload = payload_for(kNaive, kNaiveSpec, R"({"username":"u","password":"p"})");
  auto secret = execute_target_plugin(target_only_plugin_registry(), payload, "prf_1",
                                      "mem_AAAAAAAAAAAAAAAAAAAAAA");
  ASSERT_TRUE(secret.has_value()) << secret.error();
  // The member id is the caller's and comes back unchanged.
  EXPECT_EQ(secret->member_id, "mem_AAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(secret->transport, TransportKind::naive);
  // The profile joins the host, port and server name from the spec with the username and password
  // from the material and adds the transport, with members in byte order.
  EXPECT_EQ(json::to_compact_json(secret->profile),
            R"({"host":"edge.example.net","password":"p","port":443,)"
            R"("tls_server_name":"edge.example.net","transport":"naive","username":"u"})");
}

// Each row breaks one condition of a payload that would otherwise run, whether in the lookup of
// the profile, the match, the binding or the plugin itself. The caller gets the same code for all
// of them.
TEST(ExecuteTargetPlugin, EveryRefusalIsEngineNotAvailable) {
  using P = CredentialTargetSecretPayload;
  struct Case {
    const char* name;
    std::function<void(P&)> change;
    // Rows that leave this out ask for the profile that exists; only the first two ask for
    // another.
    std::string_view profile_id = "prf_1";
  };
  // The reference return type matters: without it the lambda would return a copy and the payload
  // would stay valid.
  const auto connection = [](P& p) -> TargetProfileConnection& {
    return p.profile_connections.at("prf_1");
  };
  // In the third row the map key is still prf_1, so the lookup succeeds and it is the id inside
  // the connection that disagrees. In the last row the secret has no password: the graph still
  // matches, and the refusal comes from the plugin.
  const Case cases[] = {
      {"profile missing", [](P&) {}, "prf_2"},
      {"profile id compared as bytes", [](P&) {}, "PRF_1"},
      {"connection names another profile", [&](P& p) { connection(p).profile_id = "prf_9"; }},
      {"unsupported", [&](P& p) { connection(p).support_state = TargetSupportState::unsupported; }},
      {"empty plan digest", [](P& p) { p.credential_target_plan_digest.clear(); }},
      {"not registered", [&](P& p) { connection(p).graph.execution_variant_id = "x"; }},
      {"mismatch", [&](P& p) { connection(p).graph.graph_version = 2; }},
      {"binding fails",
       [](P& p) { p.materials.at("tgt_1").credential_contract_id = "naive-basic-auth-v1"; }},
      {"material missing", [](P& p) { p.materials.clear(); }},
      {"spec absent", [&](P& p) { connection(p).graph.nodes[0].spec.reset(); }},
      {"plugin fails",
       [](P& p) { p.materials.at("tgt_1").secret = crypto::SecretString(R"({"username":"u"})"); }},
  };
  for (const Case& c : cases) {
    // The changes clear maps and overwrite fields, so each row needs a payload of its own.
    auto payload = payload_for(kNaive, kNaiveSpec, R"({"username":"u","password":"p"})");
    c.change(payload);
    auto secret = execute_target_plugin(target_only_plugin_registry(), payload, c.profile_id,
                                        "mem_AAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_FALSE(secret.has_value()) << c.name;
    EXPECT_EQ(secret.error(), "MANAGED_ENGINE_NOT_AVAILABLE") << c.name;
  }
}

}  // namespace
}  // namespace tessaryn::runtime

namespace tessaryn::runtime {
namespace {

// A plugin that accepts every spec and answers with a fixed profile, or with
// its own code when the transport spec says so.
class ChainPlugin final : public TargetOnlyPlugin {
 public:
  // There are no credential slots, so the graphs in these tests bind with no references and no
  // materials. The contract name and versions set here are repeated in the nodes the test below
  // builds, and must stay equal to them for a match.
  ChainPlugin(std::string transport, std::string input, std::string output,
              std::vector<TargetOnlyPluginGraph> graphs)
      : graphs_(std::move(graphs)) {
    descriptor_ = {.transport_id = std::move(transport),
                   .upstream_modes = {std::move(input)},
                   .output_mode = std::move(output),
                   .spec_contract_id = "chain-spec-v1",
                   .credential_slots = {},
                   .contract_version = 1,
                   .spec_contract_version = 1};
  }
  const TargetOnlyPluginDescriptor& descriptor() const override { return descriptor_; }
  // The span looks into graphs_, so it is valid only as long as the plugin lives.
  std::span<const TargetOnlyPluginGraph> graphs() const override { return graphs_; }
  SpecCheck check_spec(const json::JsonValue&) const override { return SpecCheck::accepted; }
  Result<RenderSecretPayload> parse_secret_payload(const json::JsonValue& spec,
                                                   const BoundCredentials&,
                                                   std::string member_id) const override {
    // Only the presence of the member counts, not its value: {"fail":false} would fail too.
    if (spec.find("fail")) return fail("SYNTHETIC_CODE");
    RenderSecretPayload payload;
    payload.member_id = std::move(member_id);
    payload.profile = json::JsonValue(json::JsonObject());
    return payload;
  }

 private:
  TargetOnlyPluginDescriptor descriptor_;
  std::vector<TargetOnlyPluginGraph> graphs_;
};

// A graph of two nodes can be registered, valid and matched, and is still refused at execution. A
// plugin's own error code reaches the caller as it is.
TEST(ExecuteTargetPlugin, OnlyOneNodeGraphsRunAndPluginCodesPassUnchanged) {
  // The first plugin owns both graphs. In two.v1 node "a" puts out local_socks5, which is what
  // node "b" takes in, and the edge joins them in that order.
  TargetOnlyPlugins plugins;
  plugins.push_back(std::make_unique<ChainPlugin>(
      "a", "direct", "local_socks5",
      std::vector<TargetOnlyPluginGraph>{
          {"tgr_one", "one.v1", {{"a", "a", "direct", "local_socks5", 1}}, {}, "local_socks5", 1},
          {"tgr_two",
           "two.v1",
           {{"a", "a", "direct", "local_socks5", 1}, {"b", "b", "local_socks5", "full_tunnel", 1}},
           {{"a", "b"}},
           "full_tunnel",
           1}}));
  // This plugin owns no graph; it is registered because the second node of two.v1 uses its
  // transport.
  plugins.push_back(std::make_unique<ChainPlugin>("b", "local_socks5", "full_tunnel",
                                                  std::vector<TargetOnlyPluginGraph>{}));
  // The registry takes over the plugins, so `plugins` is not used after this.
  auto registry = validate_plugin_registry(std::move(plugins));
  ASSERT_TRUE(registry.has_value()) << registry.error();

  const auto node = [](std::string id, std::string transport, std::string input,
                       std::string output) {
    // Fills in what matching compares with the registered node and the plugin's descriptor. The
    // spec is an empty object and not left out, because a node without a spec is a mismatch.
    TargetGraphNode n;
    n.node_id = std::move(id);
    n.transport_id = std::move(transport);
    n.input = std::move(input);
    n.output = std::move(output);
    n.spec_contract_id = "chain-spec-v1";
    n.spec = json::JsonValue(json::JsonObject());
    n.contract_version = 1;
    n.spec_contract_version = 1;
    return n;
  };
  CredentialTargetSecretPayload payload;
  // Any non-empty text will do here, but an empty digest would be refused before a plugin runs.
  payload.credential_target_plan_digest = "digest";
  TargetProfileConnection one{
      "one",
      TargetSupportState::supported,
      {"tgr_one", 1, "one.v1", {node("a", "a", "direct", "local_socks5")}, {}, "local_socks5"}};
  TargetProfileConnection two{
      "two",
      TargetSupportState::supported,
      {"tgr_two",
       1,
       "two.v1",
       {node("a", "a", "direct", "local_socks5"), node("b", "b", "local_socks5", "full_tunnel")},
       {{"a", "b"}},
       "full_tunnel"}};
  // These two checks show that nothing is wrong with the chained graph itself, so its refusal
  // further down is not caused by an invalid or unmatched graph.
  EXPECT_FALSE(plugin_graph_is_invalid(two.graph));
  EXPECT_EQ(match_plan_graph(*registry, two, payload), PlanGraphMatch::matched);
  // Copied before `one` is moved into the payload below; afterwards there would be nothing
  // dependable to copy.
  TargetProfileConnection failing = one;
  failing.profile_id = "failing";
  failing.graph.nodes[0].spec = parse(R"({"fail":true})");
  // Each key equals the connection's profile_id, since execution refuses a connection that names
  // another profile.
  payload.profile_connections.emplace("one", std::move(one));
  payload.profile_connections.emplace("two", std::move(two));
  payload.profile_connections.emplace("failing", std::move(failing));

  auto ran = execute_target_plugin(*registry, payload, "one", "mem_x");
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->member_id, "mem_x");
  // The chained profile gets the general code, although its specs do not ask for a failure and
  // both of its transports are registered.
  auto chained = execute_target_plugin(*registry, payload, "two", "mem_x");
  ASSERT_FALSE(chained.has_value());
  EXPECT_EQ(chained.error(), "MANAGED_ENGINE_NOT_AVAILABLE");
  // The graph is the same as in "one", which ran, so the spec's "fail" member is the only
  // difference and the code must be the plugin's own.
  auto failed = execute_target_plugin(*registry, payload, "failing", "mem_x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "SYNTHETIC_CODE");
}

// Plugins are registered as b then a, and the graphs as tgr_b then tgr_a, so output in
// registration order would fail both comparisons.
TEST(BuildExecutionCapabilities, ListsAreSortedWhateverTheRegistrationOrder) {
  TargetOnlyPlugins plugins;
  // The graph versions 1 and 7 differ while the node versions are both 1, so the output shows that
  // graph_version is taken from the graph and stays with its id after sorting.
  plugins.push_back(std::make_unique<ChainPlugin>(
      "b", "direct", "local_socks5",
      std::vector<TargetOnlyPluginGraph>{
          {"tgr_b", "z.v1", {{"n", "b", "direct", "local_socks5", 1}}, {}, "local_socks5", 1},
          {"tgr_a", "y.v1", {{"n", "b", "direct", "local_socks5", 1}}, {}, "local_socks5", 7}}));
  plugins.push_back(std::make_unique<ChainPlugin>("a", "direct", "local_socks5",
                                                  std::vector<TargetOnlyPluginGraph>{}));
  auto registry = validate_plugin_registry(std::move(plugins));
  ASSERT_TRUE(registry.has_value()) << registry.error();
  // Kept in a variable because find returns a pointer into this value, which has to be alive while
  // the text is made.
  const json::JsonValue capabilities = build_execution_capabilities(*registry);
  EXPECT_EQ(json::to_compact_json(*capabilities.find("plugin_graph_contracts")),
            R"([{"execution_variant_id":"y.v1","graph_id":"tgr_a","graph_version":7},)"
            R"({"execution_variant_id":"z.v1","graph_id":"tgr_b","graph_version":1}])");
  // Transport "a" owns no graph and is still listed, since descriptors are reported for each
  // registered plugin.
  EXPECT_EQ(
      json::to_compact_json(*capabilities.find("plugin_descriptor_contracts")),
      R"([{"contract_version":1,"spec_contract_id":"chain-spec-v1","spec_contract_version":1,"transport_id":"a"},)"
      R"({"contract_version":1,"spec_contract_id":"chain-spec-v1","spec_contract_version":1,"transport_id":"b"}])");
}

}  // namespace
}  // namespace tessaryn::runtime
