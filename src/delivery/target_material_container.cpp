/*
 * Builds the stored container around a target envelope and reads parts of it back. The four
 * reading functions start with read_scoped_container, which fetches the bytes by digest, has them
 * parsed and compares the scope key, so nothing is returned from a container of another scope.
 * They then digest the envelope or its plan and compare that with the expected value, except
 * target_material_signing_key_id, which compares no further digest. Pruning works from the journal
 * instead and keeps only the containers it anchors.
 */
#include "delivery/target_material_container.h"

#include <utility>

#include "delivery/delivery_codes.h"
#include "delivery/scope_keys.h"
#include "json/canonical.h"

namespace tessaryn::delivery {

namespace {

using json::JsonObject;
using json::JsonValue;

auto mismatch() { return fail(std::string(codes::kAuthorityMismatch)); }

// Steps every digest-taking operation begins with: the store's read (its
// failures are its own), the container check, the scope.
Result<JsonValue> read_scoped_container(TargetMaterialStore& store, std::string_view digest,
                                        std::string_view scope_key) {
  const std::string bytes = TRY(store.read_target_material(digest));
  JsonValue container = TRY(read_target_material_container(bytes));
  const JsonValue* key = container.find("scope_key");
  // A missing or non-text scope key counts as a mismatch, the same as a different one.
  if (key == nullptr || !key->is_string() || key->as_string() != scope_key) return mismatch();
  return container;
}

// The member is dereferenced without a test, so pass only a container that read_scoped_container
// returned. The result refers into that container and lives no longer than it does.
const JsonValue& envelope_of(const JsonValue& container) {
  return *container.find("credential_target_envelope");
}

const JsonValue* signed_transcript_of(const JsonValue& container) {
  return envelope_of(container).find("signed_transcript");
}

}  // namespace

Result<std::string> build_target_material_container(std::string_view scope_key,
                                                    const JsonValue& envelope) {
  JsonObject container;
  container.insert_or_assign("schema", JsonValue("tessaryn.windows-target-material-container"));
  container.insert_or_assign("schema_version", JsonValue::from_u64(1));
  container.insert_or_assign("scope_key", JsonValue(scope_key));
  container.insert_or_assign("credential_target_envelope", json::clone_json_value(envelope));
  auto canonical = json::canonical_json(JsonValue(std::move(container)));
  if (!canonical) return fail(std::string(codes::kMaterialUnavailable));
  return std::move(*canonical);
}

Result<void> verify_stored_target_material(TargetMaterialStore& store, std::string_view digest,
                                           std::string_view scope_key,
                                           const JsonValue& envelope_floor) {
  const JsonValue container = TRY(read_scoped_container(store, digest, scope_key));
  // `digest` only finds the container; this second digest covers the envelope alone, which is what
  // the floor recorded.
  const std::string envelope_digest = TRY(target_authority_digest(envelope_of(container)));
  const JsonValue* expected = envelope_floor.find("envelope_digest");
  if (expected == nullptr || !expected->is_string() || expected->as_string() != envelope_digest)
    return mismatch();
  return ok();
}

Result<JsonValue> load_scoped_target_envelope(TargetMaterialStore& store, std::string_view digest,
                                              std::string_view scope_key,
                                              std::string_view expected_envelope_digest) {
  // Not const, unlike in the other readers, so that the checked envelope can be moved out at the
  // end instead of cloned. The digest must be taken before that move.
  JsonValue container = TRY(read_scoped_container(store, digest, scope_key));
  const std::string envelope_digest = TRY(target_authority_digest(envelope_of(container)));
  if (envelope_digest != expected_envelope_digest) return mismatch();
  return std::move(*container.as_object().find("credential_target_envelope"));
}

Result<std::vector<runtime::TargetProfileEntry>> list_target_material_profiles(
    TargetMaterialStore& store, std::string_view digest, std::string_view scope_key,
    std::string_view expected_plan_digest) {
  const JsonValue container = TRY(read_scoped_container(store, digest, scope_key));
  const JsonValue* transcript = signed_transcript_of(container);
  const JsonValue* protected_header = transcript ? transcript->find("protected") : nullptr;
  const JsonValue* plan =
      protected_header ? protected_header->find("credential_target_plan") : nullptr;
  if (plan == nullptr || !plan->is_object()) return mismatch();
  // The plan is matched against its own digest before its profiles are read, so the entries
  // returned come from the plan the caller expects.
  if (TRY(target_authority_digest(*plan)) != expected_plan_digest) return mismatch();
  const JsonValue* profiles = plan->find("profiles");
  if (profiles == nullptr || !profiles->is_array()) return mismatch();
  return runtime::read_target_profile_entries(profiles->as_array());
}

Result<std::string> target_material_signing_key_id(TargetMaterialStore& store,
                                                   std::string_view digest,
                                                   std::string_view scope_key) {
  const JsonValue container = TRY(read_scoped_container(store, digest, scope_key));
  const JsonValue* transcript = signed_transcript_of(container);
  const JsonValue* key_id = transcript ? transcript->find("signing_key_id") : nullptr;
  // An empty key id is refused like a missing one, so a success carries a non-empty id.
  if (key_id == nullptr || !key_id->is_string() || key_id->as_string().empty()) return mismatch();
  return std::string(key_id->as_string());
}

Result<void> prune_unanchored_target_materials(const journal::ProtectedJournal& journal,
                                               TargetMaterialStore& store) {
  // Deletion comes last: a failed journal, or anchors that cannot be collected, end the call
  // before the store is touched. Pruning with an incomplete set of anchors could delete containers
  // that are still needed.
  if (journal.failed()) return fail(std::string(codes::kStateUnavailable));
  const MaterialDigests anchored =
      TRY(collect_anchored_material_digests(journal.current_document()));
  if (auto retained = store.retain_target_materials(anchored); !retained)
    return fail(std::string(journal::kTargetMaterialUnavailable));
  return ok();
}

}  // namespace tessaryn::delivery
