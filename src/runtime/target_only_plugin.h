#pragma once

// The interface of a target-only plugin: one transport of managed target
// connections, compiled into the service. A plugin declares what it accepts
// (its descriptor) and which execution graphs it runs, checks a node's spec,
// and turns a spec plus bound credentials into the renderer's secret payload.
//
// Plugins hold no state: any thread may call any operation at any time, and
// descriptor() and graphs() return the same values for the life of the plugin.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "runtime/managed_delivery_types.h"
#include "runtime/render.h"

namespace tessaryn::runtime {

// A credential a node must bind: the role its reference carries, and the kind
// and contract the bound material must have.
struct TargetOnlyCredentialSlot {
  std::string credential_role;
  std::string target_kind;
  std::string credential_contract_id;
};

struct TargetOnlyPluginDescriptor {
  std::string transport_id;                 // a TransportKind name
  std::vector<std::string> upstream_modes;  // node inputs the plugin accepts
  std::string output_mode;                  // "local_socks5" or "full_tunnel"
  std::string spec_contract_id;
  std::vector<TargetOnlyCredentialSlot> credential_slots;  // in slot order
  std::uint64_t contract_version = 0;
  std::uint64_t spec_contract_version = 0;
};

// A node of a registered graph; its plugin is the one registered under
// (transport_id, contract_version).
struct TargetOnlyGraphNode {
  std::string node_id;
  std::string transport_id;
  std::string input;  // "direct" for the first node
  std::string output;
  std::uint64_t contract_version = 0;
};

struct TargetOnlyGraphEdge {
  std::string from;
  std::string to;
};

struct TargetOnlyPluginGraph {
  std::string graph_id;  // "tgr_" and 22 base64url characters, shared with the provider
  std::string execution_variant_id;
  std::vector<TargetOnlyGraphNode> nodes;
  std::vector<TargetOnlyGraphEdge> edges;
  std::string final_output;  // "local_socks5" or "full_tunnel"
  std::uint64_t graph_version = 0;
};

// Credential role -> the payload's material bound to it (borrowed).
using BoundCredentials = std::map<std::string, const TargetMaterial*, std::less<>>;

enum class SpecCheck { accepted, refused };

class TargetOnlyPlugin {
 public:
  virtual ~TargetOnlyPlugin() = default;

  virtual const TargetOnlyPluginDescriptor& descriptor() const = 0;
  virtual std::span<const TargetOnlyPluginGraph> graphs() const = 0;
  // No reason is given for a refusal.
  virtual SpecCheck check_spec(const json::JsonValue& spec) const = 0;
  // Checks the transport spec first. The member id is consumed on every road; the only
  // error is an IPC error code.
  virtual Result<RenderSecretPayload> parse_secret_payload(const json::JsonValue& spec,
                                                           const BoundCredentials& credentials,
                                                           std::string member_id) const = 0;
};

}  // namespace tessaryn::runtime
