#include "runtime/target_only_plugins/plugin_payload.h"

#include <utility>

namespace tessaryn::runtime {

const TargetMaterial* bound_material(const BoundCredentials& credentials, std::string_view role) {
  const auto it = credentials.find(role);
  return it == credentials.end() ? nullptr : it->second;
}

void set_secret_member(json::JsonObject& object, std::string_view name, std::string_view text) {
  // A temporary string would keep a short text inline on the stack; assigning
  // into the member leaves it only in the object's wiping storage.
  object.insert_or_assign(name, json::JsonValue(json::JsonString())).string_storage().assign(text);
}

json::JsonObject copy_spec_members(const json::JsonValue& spec) {
  const json::JsonObject* object = spec.if_object();
  return object != nullptr ? *object : json::JsonObject();
}

RenderSecretPayload make_secret_payload(TransportKind transport, std::string member_id,
                                        json::JsonObject profile) {
  RenderSecretPayload payload;
  payload.member_id = std::move(member_id);
  payload.profile = json::JsonValue(std::move(profile));
  payload.schema = std::string(kSecretPayloadSchema);
  payload.schema_version = 1;
  payload.transport = transport;
  return payload;
}

}  // namespace tessaryn::runtime
