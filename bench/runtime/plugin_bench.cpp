// Cost of the target-only plugins on the managed target connect road: the
// capabilities answer, plan-graph matching of one profile connection, and a
// whole plugin execution (binding, spec checks, reading the material's secret
// JSON twice, building the profile) per transport.

#include <benchmark/benchmark.h>

#include "json/reader.h"
#include "runtime/plugin_execution.h"
#include "runtime/plugin_graph.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::runtime;

struct Shape {
  const char* graph_id;
  const char* variant;
  const char* node_id;
  const char* transport_id;
  const char* output;
  const char* spec_contract_id;
  const char* role;
  const char* target_kind;
  const char* contract_id;
  const char* spec;
  const char* secret;
};

const Shape kShapes[] = {
    {"tgr_ysNYzIiS9Tj0IkbCWCTNRA", "naive.default.v2", "naive", "naive", "local_socks5",
     "naive-spec-v1", "frontend_auth", "naive_basic_auth", "naive-basic-auth-v2",
     R"({"host":"edge.example.net","port":443,"tls_server_name":"edge.example.net"})",
     R"({"password":"correct horse battery staple","username":"alice@example.net"})"},
    {"tgr_ca8gn0--8CKku6KyLuSLNg", "vless.websocket.v2", "vless", "vless", "local_socks5",
     "vless-spec-v1", "frontend_auth", "vless_uuid", "vless-uuid-v2",
     R"({"host":"v.example.net","port":443,"security":"tls","stream_transport":"ws",)"
     R"("websocket_path":"/ws","tls_server_name":"v.example.net","sni_fragment_enabled":true,)"
     R"("sni_fragment_delay_ms":10,"cdn_ip":"203.0.113.7"})",
     R"({"uuid":"5f0c1e3a-9d1b-4c44-8f1e-2a6d2b9f7c10"})"},
    {"tgr_RuONx92uC2ZiXTNk67vKyw", "caskline.websocket_tls.v2", "cask", "caskline", "local_socks5",
     "caskline-spec-v1", "backend_auth", "ssh_password", "ssh-password-v2",
     R"({"host":"c.example.net","port":22,"tunnel_transport":{"mode":"websocket","path":"/t",)"
     R"("use_tls":true,"tls_server_name":"c.example.net","host_header":"c.example.net"}})",
     R"({"password":"correct horse battery staple","username":"tunnel"})"},
    {"tgr_4X1rQh1tzylCiNc026X57w", "trust_tunnel.default.v2", "trust", "trust_tunnel",
     "full_tunnel", "trust-tunnel-spec-v1", "frontend_auth", "trust_tunnel_user_pass",
     "trust-tunnel-user-pass-v2",
     R"({"hostname":"t.example.net","addresses":["192.0.2.1:443","192.0.2.2:443"],)"
     R"("dns_upstreams":["tls://1.1.1.1"],"upstream_protocol":"http2","anti_dpi":false,)"
     R"("custom_sni":"","client_random":"","certificate":"","skip_verification":false,)"
     R"("has_ipv6":true,"mtu":1500})",
     R"({"password":"correct horse battery staple","username":"alice"})"},
};

CredentialTargetSecretPayload payload_for(const Shape& s) {
  TargetGraphNode node;
  node.node_id = s.node_id;
  node.transport_id = s.transport_id;
  node.input = "direct";
  node.output = s.output;
  node.spec_contract_id = s.spec_contract_id;
  node.credential_refs.push_back({s.role, "tgt_1"});
  node.spec = *json::parse_strict_json(s.spec);
  node.contract_version = 1;
  node.spec_contract_version = 1;
  TargetProfileConnection connection;
  connection.profile_id = "prf_1";
  connection.support_state = TargetSupportState::supported;
  connection.graph = {s.graph_id, 1, s.variant, {std::move(node)}, {}, s.output};
  CredentialTargetSecretPayload payload;
  payload.credential_target_plan_digest = "digest";
  payload.materials.emplace("tgt_1", TargetMaterial{"tgt_1", s.target_kind, s.contract_id,
                                                    crypto::SecretString(s.secret)});
  payload.profile_connections.emplace("prf_1", std::move(connection));
  return payload;
}

void BM_BuildExecutionCapabilities(benchmark::State& state) {
  const TargetOnlyPluginRegistry& registry = target_only_plugin_registry();
  for (auto _ : state) benchmark::DoNotOptimize(build_execution_capabilities(registry));
}
BENCHMARK(BM_BuildExecutionCapabilities);

void BM_MatchPlanGraph(benchmark::State& state) {
  const auto payload = payload_for(kShapes[state.range(0)]);
  const TargetProfileConnection& connection = payload.profile_connections.at("prf_1");
  const TargetOnlyPluginRegistry& registry = target_only_plugin_registry();
  for (auto _ : state) benchmark::DoNotOptimize(match_plan_graph(registry, connection, payload));
  state.SetLabel(kShapes[state.range(0)].transport_id);
}
BENCHMARK(BM_MatchPlanGraph)->DenseRange(0, 3);

void BM_ExecuteTargetPlugin(benchmark::State& state) {
  const auto payload = payload_for(kShapes[state.range(0)]);
  const TargetOnlyPluginRegistry& registry = target_only_plugin_registry();
  for (auto _ : state) {
    auto secret = execute_target_plugin(registry, payload, "prf_1", "mem_AAAAAAAAAAAAAAAAAAAAAA");
    if (!secret) state.SkipWithError("execution failed");
    benchmark::DoNotOptimize(secret);
  }
  state.SetLabel(kShapes[state.range(0)].transport_id);
}
BENCHMARK(BM_ExecuteTargetPlugin)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
