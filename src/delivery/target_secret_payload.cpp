/*
 * Checks the secret payload of a credential-target envelope against the envelope's floor and plan,
 * and builds an OpenedTargetPayload from it. check_target_secret_payload drives the work in a
 * fixed order: the members and plan digest, then the materials paired by position with the floor's
 * target generations, then the connections paired by position with the plan's profiles. Materials
 * must come before connections, because graph references are looked up among the materials already
 * collected. Supported graphs are matched against the plugin registry last, once the whole payload
 * is built. Failures found here give kMaterialInvalid, except an unknown contract id, which gives
 * kKindUnsupported.
 */
#include "delivery/target_secret_payload.h"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "delivery/delivery_codes.h"
#include "json/canonical.h"
#include "runtime/managed_target_records.h"
#include "runtime/plugin_graph.h"
#include "runtime/plugin_support.h"
#include "runtime/target_only_registry.h"

namespace tessaryn::delivery {
namespace {

using json::JsonValue;

auto material_invalid() { return fail(std::string(codes::kMaterialInvalid)); }

// Both limits count bytes of the canonical JSON text and are inclusive: a spec of 8192 bytes
// passes and one of 8193 is refused.
constexpr std::size_t kMaxConnectionBytes = 32768;
constexpr std::size_t kMaxSpecBytes = 8192;

// The view points into the object, so it is valid only while the object lives. An empty optional
// compares unequal to a text, which lets callers refuse a missing member and a wrong value with
// one comparison.
std::optional<std::string_view> text_of(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

Result<std::string> required_text(const JsonValue& object, std::string_view name) {
  const auto text = text_of(object, name);
  if (!text) return material_invalid();
  return std::string(*text);
}

Result<std::uint64_t> required_unsigned(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.find(name);
  if (member == nullptr || !member->is_number() || !member->as_number().is_unsigned())
    return material_invalid();
  return member->as_number().as_u64();
}

bool is_integer_two(const JsonValue* value) {
  return value != nullptr && value->is_number() && value->as_number().is_unsigned() &&
         value->as_number().as_u64() == 2;
}

// Passes 1 to `max` bytes, not characters: 32 two-byte characters already fill a 64-byte username.
bool text_of_bytes(const JsonValue& object, std::string_view name, std::size_t max) {
  const auto text = text_of(object, name);
  return text && !text->empty() && text->size() <= max;
}

// The layout is 8-4-4-4-12, with hyphens at indexes 8, 13, 18 and 23: 32 digits and 4 hyphens make
// 36. Capital A to F are refused, so a UUID has one accepted spelling.
bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Equal counts plus every name found leave no room for an extra member, provided the names differ
// from each other. The value must already be known to be an object.
bool has_exactly(const JsonValue& object, std::initializer_list<std::string_view> names) {
  if (object.as_object().size() != names.size()) return false;
  for (std::string_view name : names) {
    if (object.find(name) == nullptr) return false;
  }
  return true;
}

// Byte order, a prefix before its extensions: std::string_view's own order.
bool strictly_after(const std::optional<std::string_view>& previous, std::string_view id) {
  return !previous || *previous < id;
}

}  // namespace

// The contract id picks the shape and is judged before the material, so an unknown contract gives
// kKindUnsupported even when the material is malformed too. target_id and target_kind need only be
// present here; check_target_secret_payload compares their values before it calls this.
Result<void> check_target_material_shape(const JsonValue& material, std::string_view contract_id) {
  static constexpr std::array<std::string_view, 4> kUserPass = {
      "ssh-password-v2", "socks5-user-pass-v2", "naive-basic-auth-v2", "trust-tunnel-user-pass-v2"};
  const bool user_pass =
      std::find(kUserPass.begin(), kUserPass.end(), contract_id) != kUserPass.end();
  const bool uuid = contract_id == "vless-uuid-v2";
  if (!user_pass && !uuid) return fail(std::string(codes::kKindUnsupported));
  if (!material.is_object()) return material_invalid();
  if (user_pass) {
    if (!has_exactly(material,
                     {"schema_version", "target_id", "target_kind", "username", "password"}) ||
        !is_integer_two(material.find("schema_version")) ||
        !text_of_bytes(material, "username", 64) || !text_of_bytes(material, "password", 8192))
      return material_invalid();
    return {};
  }
  if (!has_exactly(material, {"schema_version", "target_id", "target_kind", "uuid"}) ||
      !is_integer_two(material.find("schema_version")))
    return material_invalid();
  const auto value = text_of(material, "uuid");
  if (!value || !is_lower_uuid(*value)) return material_invalid();
  return {};
}

Result<runtime::TargetCredentialRef> read_target_ref(const JsonValue& value) {
  if (!value.is_object()) return material_invalid();
  runtime::TargetCredentialRef ref;
  ref.credential_role = TRY(required_text(value, "credential_role"));
  ref.target_id = TRY(required_text(value, "target_id"));
  return ref;
}

Result<runtime::TargetGraphNode> read_target_graph_node(const JsonValue& node, bool supported) {
  if (!node.is_object()) return material_invalid();
  runtime::TargetGraphNode read;
  const JsonValue* spec = node.find("spec");
  // `spec` must be present exactly when the connection is supported. A supported node without one
  // compares false with true, an unsupported node with one compares true with false, and both are
  // refused.
  if ((spec != nullptr) != supported) return material_invalid();
  if (spec != nullptr) {
    auto text = json::canonical_json(*spec);
    // These tests run before the clone, so a refused spec is never copied into the node.
    if (!text || text->size() > kMaxSpecBytes || runtime::json_has_credential_field(*spec))
      return material_invalid();
    read.spec = json::clone_json_value(*spec);
  }
  const JsonValue* refs = node.find("credential_refs");
  if (refs == nullptr || !refs->is_array()) return material_invalid();
  for (const JsonValue& ref : refs->as_array())
    read.credential_refs.push_back(TRY(read_target_ref(ref)));
  read.node_id = TRY(required_text(node, "node_id"));
  read.transport_id = TRY(required_text(node, "transport_id"));
  read.contract_version = TRY(required_unsigned(node, "contract_version"));
  read.input = TRY(required_text(node, "input"));
  read.output = TRY(required_text(node, "output"));
  read.spec_contract_id = TRY(required_text(node, "spec_contract_id"));
  read.spec_contract_version = TRY(required_unsigned(node, "spec_contract_version"));
  return read;
}

Result<runtime::TargetGraph> read_target_graph(const JsonValue& graph, bool supported) {
  if (!graph.is_object()) return material_invalid();
  runtime::TargetGraph read;
  const JsonValue* nodes = graph.find("nodes");
  if (nodes == nullptr || !nodes->is_array()) return material_invalid();
  for (const JsonValue& node : nodes->as_array())
    read.nodes.push_back(TRY(read_target_graph_node(node, supported)));
  const JsonValue* edges = graph.find("edges");
  if (edges == nullptr || !edges->is_array()) return material_invalid();
  read.edges = TRY(runtime::read_target_graph_edges(edges->as_array()));
  read.graph_id = TRY(required_text(graph, "graph_id"));
  read.graph_version = TRY(required_unsigned(graph, "graph_version"));
  read.execution_variant_id = TRY(required_text(graph, "execution_variant_id"));
  read.final_output = TRY(required_text(graph, "final_output"));
  return read;
}

Result<OpenedTargetPayload> check_target_secret_payload(const JsonValue& payload,
                                                        const TargetEnvelopeFloor& floor,
                                                        const JsonValue& plan,
                                                        const schema::Validator& validator) {
  // is_object is tested before has_exactly, which calls as_object. Once has_exactly has found the
  // members, `materials` and `profile_connections` can be dereferenced below without a null test.
  if (!validator.is_valid(payload) || !payload.is_object() ||
      !has_exactly(payload, {"schema", "schema_version", "credential_target_plan_digest",
                             "materials", "profile_connections"}))
    return material_invalid();
  // Ties the payload to the floor: one that names another plan digest stops here, before any
  // material is read.
  if (text_of(payload, "schema") != "tessaryn.credential-target-envelope.secret-payload" ||
      !is_integer_two(payload.find("schema_version")) ||
      text_of(payload, "credential_target_plan_digest") != floor.credential_target_plan_digest)
    return material_invalid();

  // Built up in place: on a failure the materials so far are released, and
  // their SecretString texts wipe themselves.
  OpenedTargetPayload opened;
  const JsonValue* materials = payload.find("materials");
  // Equal counts let the loop pair by index. Element i must carry the target id and kind of
  // generation i, so the same materials in another order are refused.
  if (!materials->is_array() || materials->as_array().size() != floor.target_generations.size())
    return material_invalid();
  for (std::size_t i = 0; i < floor.target_generations.size(); ++i) {
    const JsonValue& element = materials->as_array()[i];
    const TargetGeneration& generation = floor.target_generations[i];
    if (!element.is_object() || text_of(element, "target_id") != generation.target_id ||
        text_of(element, "target_kind") != generation.target_kind)
      return material_invalid();
    TRY(check_target_material_shape(element, generation.credential_contract_id));
    auto secret = json::canonical_secret_json(element);
    if (!secret) return material_invalid();
    runtime::TargetMaterial material{generation.target_id, generation.target_kind,
                                     generation.credential_contract_id, std::move(*secret)};
    // emplace reports false for a target id already present, so a repeated id fails instead of
    // being silently dropped.
    if (!opened.materials.emplace(generation.target_id, std::move(material)).second)
      return material_invalid();
  }

  const JsonValue* profiles = plan.is_object() ? plan.find("profiles") : nullptr;
  const JsonValue* connections = payload.find("profile_connections");
  if (profiles == nullptr || !profiles->is_array() || !connections->is_array() ||
      profiles->as_array().size() != connections->as_array().size())
    return material_invalid();
  const auto& registry = runtime::target_only_plugin_registry();
  std::optional<std::string_view> previous;
  for (std::size_t i = 0; i < profiles->as_array().size(); ++i) {
    const JsonValue& connection = connections->as_array()[i];
    const JsonValue& profile = profiles->as_array()[i];
    if (!connection.is_object() || !profile.is_object()) return material_invalid();
    const auto profile_id = text_of(connection, "profile_id");
    // Profile ids must match the plan and rise strictly: "a", "b" passes, while "b", "a" and "a",
    // "a" fail. `previous` is a view into the payload, which outlives the loop.
    if (!profile_id || text_of(profile, "profile_id") != *profile_id ||
        !strictly_after(previous, *profile_id))
      return material_invalid();
    previous = profile_id;
    const JsonValue* targets = profile.find("targets");
    if (targets == nullptr || !targets->is_array()) return material_invalid();
    std::set<std::pair<std::string, std::string>> planned;
    for (const JsonValue& target : targets->as_array()) {
      runtime::TargetCredentialRef ref = TRY(read_target_ref(target));
      planned.emplace(std::move(ref.credential_role), std::move(ref.target_id));
    }
    auto text = json::canonical_json(connection);
    if (!text || text->size() > kMaxConnectionBytes) return material_invalid();
    const auto support = text_of(connection, "support_state");
    if (support != "supported" && support != "unsupported") return material_invalid();
    const bool supported = support == "supported";
    const JsonValue* graph_value = connection.find("graph");
    if (graph_value == nullptr) return material_invalid();
    runtime::TargetGraph graph = TRY(read_target_graph(*graph_value, supported));
    if (runtime::plugin_graph_is_invalid(graph)) return material_invalid();

    std::size_t ref_count = 0;
    std::set<std::pair<std::string, std::string>> referenced;
    for (const runtime::TargetGraphNode& node : graph.nodes) {
      for (const runtime::TargetCredentialRef& ref : node.credential_refs) {
        ++ref_count;
        // A reference may name only a target whose material was collected above; this holds for
        // unsupported connections too.
        if (!opened.materials.contains(ref.target_id)) return material_invalid();
        referenced.emplace(ref.credential_role, ref.target_id);
      }
    }
    // Together these tests make references and planned pairs match one to one. With two planned
    // targets, three references fail the count, and two equal references give ref_count 2 but a
    // set of 1. Two different ones must then equal `planned`. A pair listed twice in the plan
    // fails as well, since `planned` holds 1 pair while 2 distinct references are required.
    if (ref_count != targets->as_array().size() || referenced.size() != ref_count ||
        referenced != planned)
      return material_invalid();

    runtime::TargetProfileConnection entry{std::string(*profile_id),
                                           supported ? runtime::TargetSupportState::supported
                                                     : runtime::TargetSupportState::unsupported,
                                           std::move(graph)};
    if (!opened.profile_connections.emplace(entry.profile_id, std::move(entry)).second)
      return material_invalid();
  }

  opened.credential_target_plan_digest = floor.credential_target_plan_digest;
  for (const auto& [id, connection] : opened.profile_connections) {
    // Nodes of unsupported connections carry no spec, as read_target_graph_node refuses one there,
    // and their graphs are not matched.
    if (connection.support_state != runtime::TargetSupportState::supported) continue;
    // Only `mismatch` is a failure; any other answer is accepted. `opened` is passed whole, with
    // its digest, materials and connections already filled in.
    if (runtime::match_plan_graph(registry, connection, opened) ==
        runtime::PlanGraphMatch::mismatch)
      return material_invalid();
  }
  return opened;
}

}  // namespace tessaryn::delivery
