#pragma once

// The secret payload every plugin answers with, and the placing of material
// texts into its profile without a copy outside wiping storage.

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/value.h"
#include "runtime/render.h"
#include "runtime/target_only_plugin.h"

namespace tessaryn::runtime {

// The material bound to `role`; null when the role is not bound.
const TargetMaterial* bound_material(const BoundCredentials& credentials, std::string_view role);

// Writes the text straight into the member's own storage.
void set_secret_member(json::JsonObject& object, std::string_view name, std::string_view text);

// The spec object's members, to which a plugin adds its own.
json::JsonObject copy_spec_members(const json::JsonValue& spec);

RenderSecretPayload make_secret_payload(TransportKind transport, std::string member_id,
                                        json::JsonObject profile);

}  // namespace tessaryn::runtime
