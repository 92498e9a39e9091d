#pragma once

// The parsed form of a decrypted credential-target secret payload, as the
// managed-delivery reader hands it over and the target-only plugins read it.
// The reader fills these records; plan-graph matching and plugin execution
// only read them.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "crypto/secret.h"
#include "json/value.h"

namespace tessaryn::runtime {

struct TargetGraphEdge {
  std::string from;
  std::string to;
};

struct TargetCredentialRef {
  std::string credential_role;
  std::string target_id;
};

struct TargetGraphNode {
  std::string node_id;
  std::string transport_id;
  std::string input;
  std::string output;
  std::string spec_contract_id;
  std::vector<TargetCredentialRef> credential_refs;  // at most 8
  std::optional<json::JsonValue> spec;
  std::uint64_t contract_version = 0;
  std::uint64_t spec_contract_version = 0;
};

struct TargetGraph {
  std::string graph_id;
  std::uint64_t graph_version = 0;
  std::string execution_variant_id;
  std::vector<TargetGraphNode> nodes;  // 1 to 8
  std::vector<TargetGraphEdge> edges;  // at most 7, in the order received
  std::string final_output;
};

enum class TargetSupportState { supported, unsupported };
constexpr std::array<std::string_view, 2> json_enum_names(std::type_identity<TargetSupportState>) {
  return {"supported", "unsupported"};
}

struct TargetProfileConnection {
  std::string profile_id;
  TargetSupportState support_state = TargetSupportState::unsupported;
  TargetGraph graph;
};

// One credential of the payload. `target_id` and `target_kind` equal those of
// the plan's target at the same position, `credential_contract_id` is that
// target's contract; `secret` is the canonical JSON of the whole material
// object as received (username, password, uuid ...).
struct TargetMaterial {
  std::string target_id;
  std::string target_kind;
  std::string credential_contract_id;
  crypto::SecretString secret;
};

// Keys are compared as exact bytes; a repeated key rejects the payload before
// it gets here.
using TargetMaterials = std::map<std::string, TargetMaterial, std::less<>>;
using TargetProfileConnections = std::map<std::string, TargetProfileConnection, std::less<>>;

struct CredentialTargetSecretPayload {
  std::string credential_target_plan_digest;  // equal to the verified plan's digest
  TargetMaterials materials;
  TargetProfileConnections profile_connections;
};

}  // namespace tessaryn::runtime
