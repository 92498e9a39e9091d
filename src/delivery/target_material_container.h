#pragma once

// The stored form of a scope's credential-target envelope: the canonical
// bytes of {credential_target_envelope, schema, schema_version 1, scope_key},
// kept in the target-material store under the digest the delivery anchor
// names. Reading it back always checks the scope it belongs to.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "journal/protected_journal.h"
#include "journal/target_material.h"
#include "json/value.h"
#include "runtime/managed_target_records.h"

namespace tessaryn::delivery {

using journal::read_target_material_container;
using journal::TargetMaterialStore;

// "MANAGED_TARGET_MATERIAL_UNAVAILABLE" for an envelope without canonical form.
Result<std::string> build_target_material_container(std::string_view scope_key,
                                                    const json::JsonValue& envelope);

// The container's envelope digests to the floor's `envelope_digest`.
Result<void> verify_stored_target_material(TargetMaterialStore& store, std::string_view digest,
                                           std::string_view scope_key,
                                           const json::JsonValue& envelope_floor);

Result<json::JsonValue> load_scoped_target_envelope(TargetMaterialStore& store,
                                                    std::string_view digest,
                                                    std::string_view scope_key,
                                                    std::string_view expected_envelope_digest);

// The (profile_id, profile_label) pairs of the envelope's plan, in its order.
Result<std::vector<runtime::TargetProfileEntry>> list_target_material_profiles(
    TargetMaterialStore& store, std::string_view digest, std::string_view scope_key,
    std::string_view expected_plan_digest);

Result<std::string> target_material_signing_key_id(TargetMaterialStore& store,
                                                   std::string_view digest,
                                                   std::string_view scope_key);

// Deletes every stored container no delivery anchor of the journal names.
Result<void> prune_unanchored_target_materials(const journal::ProtectedJournal& journal,
                                               TargetMaterialStore& store);

}  // namespace tessaryn::delivery
