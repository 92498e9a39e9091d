/*
 * Resolves the current installation and its active key from the journal document, checks a
 * request's scope against them and assembles the authority status of a scope key.
 * find_current_bound_key is the base: the scope and key binding readers copy their texts out of
 * the records it finds. The status operation goes through the scope check, derives the scope key,
 * prunes the store and only then builds the status. The records stay in the journal's document and
 * are used by pointer, so such a pointer must not be kept across a change of that document.
 */
#include "credentials/managed_target/authority_status.h"

#include <array>

#include "admission/admission_values.h"
#include "credentials/managed_target/managed_delivery_journal.h"
#include "delivery/scope_keys.h"
#include "delivery/target_authority.h"
#include "delivery/target_material_container.h"
#include "journal/semantics/journal_access.h"

namespace tessaryn::credentials {

namespace {

using admission::refuse;
using journal::semantics::text_member;
using json::JsonValue;

// Unavailable stands for a journal or current key that cannot be resolved, conflict for a bound
// key whose fields are missing or disagree, and mismatch for status records that do not fit
// together.
auto unavailable() { return refuse(codes::kStateUnavailable); }
auto conflict() { return refuse(codes::kJournalConflict); }
auto mismatch() { return refuse(codes::kAuthorityMismatch); }

// A missing member, a member that is no number and a number that is not unsigned all give nullopt,
// so callers need a single test.
std::optional<std::uint64_t> unsigned_member(const JsonValue& value, std::string_view name) {
  const JsonValue* member = value.find(name);
  if (member == nullptr || !member->is_number() || !member->as_number().is_unsigned())
    return std::nullopt;
  return member->as_number().as_u64();
}

// Copies the text because the view points into the journal document, while the status holding it
// is handed to the caller.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

// All three members must match within one record; a missing member compares unequal to the value
// sought. The name of the map entry is not consulted, and the result points into key_records.
const JsonValue* find_active_key_record(std::string_view installation_id, std::string_view key_id,
                                        const json::JsonObject& key_records) {
  for (const json::JsonMember& entry : key_records) {
    if (text_member(entry.value, "installation_id") == installation_id &&
        text_member(entry.value, "key_id") == key_id &&
        text_member(entry.value, "state") == std::string_view("active")) {
      return &entry.value;
    }
  }
  return nullptr;
}

// Follows the links in order: current_installation_id, its bound installation record, that
// record's key_id, the active key record. A broken link refuses the whole lookup, so a caller that
// gets a value has both record pointers set.
Result<CurrentBoundKey> find_current_bound_key(const journal::ProtectedJournal& journal) {
  if (journal.failed()) return unavailable();
  const JsonValue* record = journal.current_document().find("journal_record");
  if (record == nullptr) return unavailable();
  const auto current = text_member(*record, "current_installation_id");
  // Needed before the search below: an empty id would compare equal to the empty result of a
  // record that has no installation_id.
  if (!current) return unavailable();
  const JsonValue* installations = record->find("installation_records");
  if (installations == nullptr || !installations->is_object() ||
      installations->as_object().empty()) {
    return unavailable();
  }
  const JsonValue* installation = nullptr;
  // Both id and state must match, so a record with the current id in state "retired" or
  // "current_unbound" is passed over.
  for (const json::JsonMember& entry : installations->as_object()) {
    if (text_member(entry.value, "installation_id") == current &&
        text_member(entry.value, "state") == std::string_view("current_bound")) {
      installation = &entry.value;
      break;
    }
  }
  if (installation == nullptr) return unavailable();
  const auto key_id = text_member(*installation, "key_id");
  // A conflict and not unavailable, because the bound record was found but does not say which key
  // it is bound to.
  if (!key_id) return conflict();
  const JsonValue* key_records = record->find("key_records");
  if (key_records == nullptr || !key_records->is_object()) return unavailable();
  const JsonValue* key = find_active_key_record(*current, *key_id, key_records->as_object());
  if (key == nullptr) return unavailable();
  // Both records must tell the same story about each link. A member absent from both passes; one
  // present on one side only, or with different values, is a conflict. With device_id "d1" in the
  // key record and none in the installation record, the lookup is refused.
  for (const std::string_view name :
       {"device_id", "account_device_binding_id", "installation_lineage_id", "installation_id"}) {
    const JsonValue* a = key->find(name);
    const JsonValue* b = installation->find(name);
    if ((a == nullptr) != (b == nullptr) || (a != nullptr && !json::json_values_equal(*a, *b)))
      return conflict();
  }
  return CurrentBoundKey{std::string(*current), installation, key, std::string(*key_id)};
}

// The members are tested again here because the lookup accepts a binding or device id that is
// absent from both records.
Result<CurrentTargetScope> read_current_target_scope(const journal::ProtectedJournal& journal) {
  const CurrentBoundKey bound = TRY(find_current_bound_key(journal));
  const auto binding = text_member(*bound.key_record, "account_device_binding_id");
  if (!binding) return conflict();
  const auto device = text_member(*bound.key_record, "device_id");
  if (!device) return conflict();
  return CurrentTargetScope{std::string(*binding), std::string(*device), bound.installation_id};
}

// The account subject is copied as given and not compared with the journal, so a caller without
// one can pass an empty text.
Result<CurrentKeyBinding> read_current_key_binding(
    const journal::ProtectedJournal& journal, std::string_view credential_target_account_subject) {
  const CurrentBoundKey bound = TRY(find_current_bound_key(journal));
  std::array<std::string, 4> texts;
  const std::array<std::string_view, 4> names = {
      "account_device_binding_id", "installation_lineage_id", "device_id", "provider_key_name"};
  // The order of names fixes the indexes used below: 0 is the binding, 1 the lineage, 2 the device
  // and 3 the provider key name, which goes last into the result.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto text = text_member(*bound.key_record, names[i]);
    if (!text) return conflict();
    texts[i] = std::string(*text);
  }
  return CurrentKeyBinding{std::move(texts[0]), std::move(texts[1]),
                           std::move(texts[2]), bound.installation_id,
                           bound.key_id,        std::string(credential_target_account_subject),
                           std::move(texts[3])};
}

Result<void> verify_managed_target_scope(const journal::ProtectedJournal& journal,
                                         const ipc::ManagedTargetScope& scope) {
  const CurrentTargetScope current = TRY(read_current_target_scope(journal));
  if (scope.account_device_binding_id != current.account_device_binding_id ||
      scope.device_id != current.device_id || scope.installation_id != current.installation_id) {
    return refuse(codes::kBundleLinkInvalid);
  }
  return ok();
}

Result<ManagedTargetAuthorityStatus> build_managed_target_authority_status(
    const journal::ProtectedJournal& journal, std::string_view scope_key,
    journal::TargetMaterialStore* store) {
  const JsonValue& document = journal.current_document();
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return unavailable();
  // A missing entry comes back as a null pointer and not as a refusal; the branches below depend
  // on telling the two apart.
  const JsonValue* anchor =
      TRY(find_journal_section_entry(document, "credential_target_delivery_anchors", scope_key));
  const JsonValue* floor =
      TRY(find_journal_section_entry(document, "credential_target_envelope_floors", scope_key));

  // The caller hands over only the scope key, so the installation id that selects the record is
  // read back out of it.
  const JsonValue scope = TRY(delivery::parse_target_scope_key(scope_key));
  const auto installation_id = text_member(scope, "installation_id");
  const JsonValue* installations = record->find("installation_records");
  if (!installation_id || installations == nullptr || !installations->is_object())
    return mismatch();
  const JsonValue* installation = nullptr;
  for (const json::JsonMember& entry : installations->as_object()) {
    if (text_member(entry.value, "installation_id") != installation_id) continue;
    // The scan goes on after a hit, because two records with the same installation_id would leave
    // open whose minimum delivery mode counts.
    if (installation != nullptr) return mismatch();
    installation = &entry.value;
  }
  if (installation == nullptr) return mismatch();
  const auto minimum = text_member(*installation, "minimum_delivery_mode");
  if (!minimum) return mismatch();

  ManagedTargetAuthorityStatus status;
  status.minimum_delivery_mode = std::string(*minimum);
  // Without an anchor the scope is "absent", but only if no envelope floor exists either; a floor
  // alone is refused. The digest is filled in here too, since reconciling an absent scope compares
  // it with the one the request expects.
  if (anchor == nullptr) {
    if (floor != nullptr) return mismatch();
    status.authority_state = "absent";
    status.delivery_mode = "legacy_plaintext";
    status.authority_digest = TRY(delivery::check_target_authority_records(document, scope_key));
    const auto sequence = unsigned_member(*record, "sequence");
    if (!sequence) return mismatch();
    status.journal_sequence = *sequence;
    return status;
  }
  if (!anchor->is_object() || floor == nullptr || !floor->is_object()) return mismatch();
  const JsonValue* delivery_record =
      TRY(find_journal_section_entry(document, "delivery_records", scope_key));
  if (delivery_record == nullptr || !delivery_record->is_object()) return mismatch();
  const auto state = text_member(*anchor, "authority_state");
  const auto plan_digest = text_member(*floor, "credential_target_plan_digest");
  if (!state || !plan_digest) return mismatch();
  const auto material_digest = text_member(*anchor, "target_material_digest");

  // Only these two states read the store and need a material digest, a freshness completion and a
  // keyset version. A "rolled_back" or "recovered" scope skips the block, which is why its status
  // can be built with a null store.
  if (*state == "prepared" || *state == "enforced") {
    if (store == nullptr || !material_digest) return mismatch();
    const auto profiles = TRY(
        delivery::list_target_material_profiles(*store, *material_digest, scope_key, *plan_digest));
    for (const auto& profile : profiles) {
      status.profiles.push_back({profile.profile_id, profile.profile_label});
    }
    const JsonValue* completion = TRY(
        find_journal_section_entry(document, "managed_online_freshness_completions", scope_key));
    if (completion == nullptr || !completion->is_object()) return mismatch();
    const JsonValue* keyset_floor = record->find("profile_keyset_floor");
    // A missing keyset floor and a floor without an unsigned version both end as nullopt and are
    // refused by the same test.
    const auto keyset_version =
        keyset_floor != nullptr ? unsigned_member(*keyset_floor, "keyset_version") : std::nullopt;
    if (!keyset_version) return mismatch();
    status.profile_keyset_version = *keyset_version;
    status.profile_signing_key_id =
        TRY(delivery::target_material_signing_key_id(*store, *material_digest, scope_key));
    const auto completed_at = text_member(*completion, "completed_at");
    if (!completed_at) return mismatch();
    status.last_verified_at = std::string(*completed_at);
  } else if (*state != "rolled_back" && *state != "recovered") {
    return mismatch();
  }

  const auto delivery_mode = text_member(*delivery_record, "delivery_mode");
  if (!delivery_mode) return mismatch();
  status.authority_state = std::string(*state);
  status.delivery_mode = std::string(*delivery_mode);
  status.authority_digest = TRY(delivery::check_target_authority_records(document, scope_key));
  status.bundle_id = owned(text_member(*anchor, "bundle_id"));
  status.bundle_revision = unsigned_member(*anchor, "bundle_revision");
  status.bundle_digest = owned(text_member(*anchor, "bundle_digest"));
  status.bundle_payload_digest = owned(text_member(*anchor, "bundle_payload_digest"));
  // These four are mandatory once an anchor exists. The envelope digest read below is not tested
  // and may stay empty.
  if (!status.bundle_id || !status.bundle_revision || !status.bundle_digest ||
      !status.bundle_payload_digest) {
    return mismatch();
  }
  status.credential_target_plan_digest = std::string(*plan_digest);
  status.credential_target_envelope_digest =
      owned(text_member(*anchor, "credential_target_envelope_digest"));
  status.client_capabilities_cache_until =
      owned(text_member(*anchor, "client_capabilities_cache_until"));
  if (!status.client_capabilities_cache_until) return mismatch();
  const auto sequence = unsigned_member(*record, "sequence");
  if (!sequence) return mismatch();
  status.journal_sequence = *sequence;
  return status;
}

Result<ManagedTargetAuthorityStatus> read_managed_target_authority_status(
    const journal::ProtectedJournal& journal, journal::TargetMaterialStore* store,
    const ipc::ManagedTargetScope& scope) {
  // The scope check comes first, so a request for another scope is refused before the store is
  // touched.
  TRY(verify_managed_target_scope(journal, scope));
  const std::string scope_key = managed_target_scope_key(scope);
  if (store == nullptr) return refuse(codes::kInvalidCommand);
  // The profiles are listed from the store after the pruning, and a failed pruning ends the
  // operation without a status.
  TRY(delivery::prune_unanchored_target_materials(journal, *store));
  return build_managed_target_authority_status(journal, scope_key, store);
}

}  // namespace tessaryn::credentials
