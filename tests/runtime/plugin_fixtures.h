/*
 * Each PluginShape constant holds the strings that the builders spread over a credential material
 * and the graph node that refers to it. payload_for calls material_for and connection_for with the
 * same target id, so the node's credential reference matches the key in the materials map. A built
 * connection has a graph of one node and no edges, with the node's output repeated as the final
 * output. The spec texts are parsed only when a connection is built, so a test can pass its own
 * text with any shape.
 */
#pragma once

// Payloads and profile connections for the compiled-in plugins, built from
// short descriptions, for the registry, matching, execution and plugin tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json_text.h"
#include "runtime/managed_delivery_types.h"

namespace tessaryn::runtime::fixtures {

using ::tessaryn::testing::parse;

// The graph and node of one compiled-in plugin, as the provider sends them.
struct PluginShape {
  // The constants below fill these members by position, and all of them are plain C strings. Two
  // swapped members would still compile, so a new member or a new order has to be carried through
  // every constant.
  const char* graph_id;
  const char* variant;
  // The node id and the transport id are separate names: kCasklineDirect has "cask" and
  // "caskline", while kNaive has "naive" for both. Only a shape where they differ can show that
  // code mixes them up.
  const char* node_id;
  const char* transport_id;
  const char* output;
  const char* spec_contract_id;
  const char* role;
  // This and the next member go into the material, not into the graph node. The node names its
  // credential by role and target id only.
  const char* target_kind;
  const char* credential_contract_id;
};

inline constexpr PluginShape kNaive{"tgr_ysNYzIiS9Tj0IkbCWCTNRA",
                                    "naive.default.v2",
                                    "naive",
                                    "naive",
                                    "local_socks5",
                                    "naive-spec-v1",
                                    "frontend_auth",
                                    "naive_basic_auth",
                                    "naive-basic-auth-v2"};
inline constexpr PluginShape kVless{"tgr_ca8gn0--8CKku6KyLuSLNg",
                                    "vless.websocket.v2",
                                    "vless",
                                    "vless",
                                    "local_socks5",
                                    "vless-spec-v1",
                                    "frontend_auth",
                                    "vless_uuid",
                                    "vless-uuid-v2"};
inline constexpr PluginShape kCasklineDirect{"tgr_fX2csrieFcM1c5_4Qql5_w",
                                             "caskline.direct_tls.v2",
                                             "cask",
                                             "caskline",
                                             "local_socks5",
                                             "caskline-spec-v1",
                                             "backend_auth",
                                             "ssh_password",
                                             "ssh-password-v2"};
// The only shape here that ends in full_tunnel instead of local_socks5.
inline constexpr PluginShape kTrustTunnel{"tgr_4X1rQh1tzylCiNc026X57w",
                                          "trust_tunnel.default.v2",
                                          "trust",
                                          "trust_tunnel",
                                          "full_tunnel",
                                          "trust-tunnel-spec-v1",
                                          "frontend_auth",
                                          "trust_tunnel_user_pass",
                                          "trust-tunnel-user-pass-v2"};

inline constexpr std::string_view kNaiveSpec =
    R"({"host":"edge.example.net","port":443,"tls_server_name":"edge.example.net"})";
// The adjacent raw literals join into one JSON text without line breaks. Each piece ends right
// after a comma, so a new member must keep the commas at the joins.
inline constexpr std::string_view kVlessSpec =
    R"({"host":"v.example.net","port":443,"security":"tls","stream_transport":"ws",)"
    R"("websocket_path":"/ws","tls_server_name":"v.example.net","sni_fragment_enabled":true,)"
    R"("sni_fragment_delay_ms":10})";
inline constexpr std::string_view kCasklineSpec =
    R"({"host":"c.example.net","port":22,"tunnel_transport":{"mode":"direct","payload":"",)"
    R"("use_tls":true,"tls_server_name":"c.example.net"}})";
inline constexpr std::string_view kTrustTunnelSpec =
    R"({"hostname":"t.example.net","addresses":["192.0.2.1:443"],"dns_upstreams":[],)"
    R"("upstream_protocol":"http2","anti_dpi":false,"custom_sni":"","client_random":"",)"
    R"("certificate":"","skip_verification":false,"has_ipv6":true,"mtu":1500})";

// The secret is stored as given and not parsed here, so a test can hand in malformed JSON to reach
// the failure paths of a plugin.
inline TargetMaterial material_for(const PluginShape& shape, std::string_view target_id,
                                   std::string_view secret) {
  return {std::string(target_id), shape.target_kind, shape.credential_contract_id,
          crypto::SecretString(secret)};
}

inline TargetProfileConnection connection_for(const PluginShape& shape, std::string_view profile_id,
                                              std::string_view spec, std::string_view target_id) {
  TargetGraphNode node;
  node.node_id = shape.node_id;
  node.transport_id = shape.transport_id;
  // A graph's entry node has to take "direct" as its input. With a single node, that node is the
  // entry and no edge is needed.
  node.input = "direct";
  node.output = shape.output;
  node.spec_contract_id = shape.spec_contract_id;
  // Nothing here checks that a material with this id exists. The caller has to add one under the
  // same id, as payload_for does.
  node.credential_refs.push_back({shape.role, std::string(target_id)});
  node.spec = parse(spec);
  node.contract_version = 1;
  node.spec_contract_version = 1;

  TargetProfileConnection connection;
  connection.profile_id = profile_id;
  connection.support_state = TargetSupportState::supported;
  connection.graph.graph_id = shape.graph_id;
  connection.graph.graph_version = 1;
  connection.graph.execution_variant_id = shape.variant;
  connection.graph.nodes.push_back(std::move(node));
  // Must equal the output of the last node, otherwise the graph counts as invalid. Both are taken
  // from shape.output for that reason.
  connection.graph.final_output = shape.output;
  return connection;
}

// One profile connection and its material.
inline CredentialTargetSecretPayload payload_for(const PluginShape& shape, std::string_view spec,
                                                 std::string_view secret) {
  CredentialTargetSecretPayload payload;
  payload.credential_target_plan_digest = "ctp_digest_text";
  // Tests rely on the fixed ids: the wipe test replaces the secret through materials.at("tgt_1")
  // and executes the profile "prf_1". The map key and the id passed to the builder have to stay
  // equal.
  payload.materials.emplace("tgt_1", material_for(shape, "tgt_1", secret));
  payload.profile_connections.emplace("prf_1", connection_for(shape, "prf_1", spec, "tgt_1"));
  return payload;
}

}  // namespace tessaryn::runtime::fixtures
