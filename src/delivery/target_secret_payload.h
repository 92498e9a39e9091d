#pragma once

// The decrypted secret payload of a credential-target envelope judged against
// its contract, the envelope floor (plan digest and target generations) and
// the plan of the protected header, every graph checked against the
// compiled-in target-only plugins. The result owns the secrets; each
// material's canonical text is wiped when it is released.

#include <string_view>

#include "base/result.h"
#include "delivery/floor_records.h"
#include "json/value.h"
#include "runtime/managed_delivery_types.h"
#include "schema/validator.h"

namespace tessaryn::delivery {

using OpenedTargetPayload = runtime::CredentialTargetSecretPayload;

// "CREDENTIAL_TARGET_MATERIAL_INVALID", or "CREDENTIAL_TARGET_KIND_UNSUPPORTED"
// for a generation naming an unknown credential contract.
Result<OpenedTargetPayload> check_target_secret_payload(const json::JsonValue& payload,
                                                        const TargetEnvelopeFloor& floor,
                                                        const json::JsonValue& plan,
                                                        const schema::Validator& validator);

// The material's members and values for its credential contract.
Result<void> check_target_material_shape(const json::JsonValue& material,
                                         std::string_view credential_contract_id);

Result<runtime::TargetGraph> read_target_graph(const json::JsonValue& graph, bool supported);
Result<runtime::TargetGraphNode> read_target_graph_node(const json::JsonValue& node,
                                                        bool supported);
Result<runtime::TargetCredentialRef> read_target_ref(const json::JsonValue& value);

}  // namespace tessaryn::delivery
