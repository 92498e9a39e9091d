/*
 * Expresses the protected state's changes as edits of the journal record, each run as one commit,
 * so the sections an edit touches change together or not at all. A credential key moves from
 * allocation_pending through confirmation, owner approval and pending_proof to active, then to
 * delete_pending and out of the record, and its map key changes as its identifiers become known.
 * Installations run beside it: current_unbound, current_bound once a key is activated, and retired
 * by a reset that also adds the replacement. Other edits store floors, anchors and delivery
 * records under a scope key. An edit that does not find what it expects answers conflict.
 */
#include "journal/journal_commits.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "journal/journal_commit.h"
#include "journal/semantics/journal_access.h"
#include "journal/semantics/journal_semantics.h"

namespace tessaryn::journal {

namespace {

using json::JsonMember;
using json::JsonObject;
using json::JsonValue;
using semantics::member_is;

// Runs an edit of the candidate record as the commit's mutation.
template <class Edit>
JournalCommitOutcome commit_edit(ProtectedJournal& journal, const Clock& clock, Edit&& edit) {
  // An edit works on the candidate copy, so it may stop halfway: its error ends the commit before
  // signing and writing, and the half-edited copy is dropped. That is why the edits below undo
  // nothing when a later step fails.
  return commit_journal_mutation(journal, clock, [&](JsonObject& record) {
    const JournalResult<void> edited = edit(record);
    return edited ? JournalCommitOutcome::kCommitted : edited.error();
  });
}

// Copies are spelled out because the caller keeps its value; the object form also wraps the copy
// as a JsonValue, ready to be stored as a member.
JsonValue copy_of(const JsonValue& value) { return json::clone_json_value(value); }
JsonValue copy_of(const JsonObject& object) { return JsonValue(JsonObject(object)); }

void set_text(JsonObject& object, std::string_view name, std::string_view text) {
  object.insert_or_assign(name, JsonValue(text));
}

// Takes the first key record of the provider key name out of `key_records`.
JournalResult<JsonValue> take_key_record(JsonObject& key_records, std::string_view name) {
  // The search goes by the provider_key_name member and not by the map key, because the map key
  // changes during enrollment while the provider name stays. The caller must put the record back
  // under its new map key, or the key is lost from the candidate.
  auto& members = key_records.members();
  const auto found = std::ranges::find_if(members, [&](const JsonMember& entry) {
    return member_is(entry.value, "provider_key_name", name);
  });
  if (found == members.end()) return conflict();
  // Moved out before the erase, which invalidates the iterator.
  JsonValue taken = std::move(found->value);
  members.erase(found);
  if (!taken.is_object()) return conflict();
  return taken;
}

// A value other than kKeyOnly is written as installation_reset.
std::string_view delete_scope_text(DeleteScope scope) {
  return scope == DeleteScope::kKeyOnly ? "key_only" : "installation_reset";
}

// Drops every entry of a present section whose value the test picks.
template <class Test>
JournalResult<void> drop_section_entries(JsonObject& record, std::string_view map, Test&& test) {
  // The section must be there; a caller with an optional section has to test for it first, as
  // commit_installation_reset does.
  JsonObject* section = TRY(existing_object_section(record, map));
  std::erase_if(section->members(), [&](const JsonMember& entry) { return test(entry.value); });
  return {};
}

}  // namespace

JournalCommitOutcome commit_key_allocation(ProtectedJournal& journal, const Clock& clock,
                                           std::string_view device_id,
                                           std::string_view installation_id,
                                           std::string_view provider_key_name,
                                           std::string_view pending_key_handle,
                                           const JsonValue& enrollment_capability) {
  // Records the key as allocation_pending, the one state commit_key_allocation_confirmation
  // accepts. No key id or binding is stored yet, so the map key is built from the pending handle:
  // device d1, installation i1 and handle p1 give "device=d1|installation=i1|pending=p1". A record
  // already under that map key is replaced.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    JsonObject* key_records = TRY(existing_object_section(record, "key_records"));
    JsonObject key_record;
    set_text(key_record, "device_id", device_id);
    set_text(key_record, "installation_id", installation_id);
    set_text(key_record, "provider_key_name", provider_key_name);
    set_text(key_record, "pending_key_handle", pending_key_handle);
    set_text(key_record, "purpose", "register");
    set_text(key_record, "state", "allocation_pending");
    set_text(key_record, "algorithm", "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm");
    key_record.insert_or_assign("enrollment_capability", copy_of(enrollment_capability));
    key_records->insert_or_assign(fmt::format("device={}|installation={}|pending={}", device_id,
                                              installation_id, pending_key_handle),
                                  JsonValue(std::move(key_record)));
    return {};
  });
}

JournalCommitOutcome commit_key_allocation_confirmation(ProtectedJournal& journal,
                                                        const Clock& clock,
                                                        std::string_view provider_key_name,
                                                        std::string_view next_state,
                                                        std::string_view public_key_sha256) {
  // Moves the key on from allocation_pending and adds the digest of its public key. Once
  // next_state is another state, a repeated confirmation answers conflict and cannot overwrite the
  // stored digest. The record keeps its map key, since the pending handle still identifies it.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    JsonObject* key_records = TRY(existing_object_section(record, "key_records"));
    JsonObject* key_record = TRY(find_key_record_by_provider_name(*key_records, provider_key_name));
    if (!semantics::is_text(key_record->find("state"), "allocation_pending")) return conflict();
    set_text(*key_record, "state", next_state);
    set_text(*key_record, "public_key_sha256", public_key_sha256);
    return {};
  });
}

JournalCommitOutcome commit_enrollment_capability_refresh(ProtectedJournal& journal,
                                                          const Clock& clock,
                                                          std::string_view device_id,
                                                          std::string_view installation_id,
                                                          std::string_view pending_key_handle,
                                                          const JsonValue& enrollment_capability) {
  // Replaces the capability of a registration that waits for the owner. The device, installation,
  // handle, purpose and state must all match, so a key that has moved on to pending_proof keeps
  // what it has and the call answers conflict. The search stops at the first match.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    JsonObject* key_records = TRY(existing_object_section(record, "key_records"));
    for (JsonMember& entry : *key_records) {
      const JsonValue& key_record = entry.value;
      if (member_is(key_record, "device_id", device_id) &&
          member_is(key_record, "installation_id", installation_id) &&
          member_is(key_record, "pending_key_handle", pending_key_handle) &&
          member_is(key_record, "purpose", "register") &&
          member_is(key_record, "state", "pending_owner_approval")) {
        entry.value.as_object().insert_or_assign("enrollment_capability",
                                                 copy_of(enrollment_capability));
        return {};
      }
    }
    return conflict();
  });
}

JournalCommitOutcome commit_key_proof(
    ProtectedJournal& journal, const Clock& clock, bool from_owner_approval,
    bool replaces_challenge, std::string_view provider_key_name,
    std::string_view account_device_binding_id, std::string_view installation_lineage_id,
    std::string_view key_id, std::string_view challenge_id, std::string_view challenge_digest,
    std::string_view challenge_expires_at, std::string_view owner_approval_id,
    std::string_view proof_generated_at, std::string_view device_id,
    std::string_view installation_id, std::string_view pending_key_handle,
    JsonValue profile_keyset_floor) {
  // With either flag set, the key record takes the proof's details and moves to pending_proof.
  // With neither, the key record is left alone, the key arguments go unused, and just the keyset
  // floor is committed.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    if (from_owner_approval || replaces_challenge) {
      JsonObject* key_records = TRY(existing_object_section(record, "key_records"));
      // Taken out rather than edited in place because the binding now leads the map key:
      // "device=d1|installation=i1|pending=p1" becomes
      // "binding=b1|device=d1|installation=i1|pending=p1". Left under the old map key as well, the
      // same provider key would have two records. For a replaced challenge the record may go back
      // under the map key it had.
      JsonValue key_record = TRY(take_key_record(*key_records, provider_key_name));
      JsonObject& fields = key_record.as_object();
      set_text(fields, "state", "pending_proof");
      set_text(fields, "account_device_binding_id", account_device_binding_id);
      set_text(fields, "installation_lineage_id", installation_lineage_id);
      set_text(fields, "key_id", key_id);
      set_text(fields, "challenge_id", challenge_id);
      set_text(fields, "challenge_digest", challenge_digest);
      set_text(fields, "challenge_expires_at", challenge_expires_at);
      set_text(fields, "owner_approval_id", owner_approval_id);
      set_text(fields, "proof_generated_at", proof_generated_at);
      key_records->insert_or_assign(
          fmt::format("binding={}|device={}|installation={}|pending={}", account_device_binding_id,
                      device_id, installation_id, pending_key_handle),
          std::move(key_record));
    }
    // The floor is moved, so this edit can run once; commit_journal_mutation calls its mutation a
    // single time.
    record.insert_or_assign("profile_keyset_floor", std::move(profile_keyset_floor));
    return {};
  });
}

JournalCommitOutcome commit_key_activation(
    ProtectedJournal& journal, const Clock& clock, std::string_view provider_key_name,
    std::string_view account_device_binding_id, std::string_view device_id,
    std::string_view installation_id, std::string_view key_id,
    std::string_view installation_lineage_id, std::string_view receipt_digest,
    JsonValue profile_keyset_floor) {
  // Activates the key and binds its installation in one commit. A conflict on the installation
  // side also discards the key's change, so the journal does not get an active key from here
  // without a bound installation.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    JsonObject* key_records = TRY(existing_object_section(record, "key_records"));
    JsonValue key_record = TRY(take_key_record(*key_records, provider_key_name));
    JsonObject& fields = key_record.as_object();
    set_text(fields, "state", "active");
    // These members belong to the enrollment and its proof, and an active record does not carry
    // them. The key_id set by commit_key_proof is not in the list and stays on the record.
    for (const std::string_view name :
         {"pending_key_handle", "previous_key_id", "purpose", "challenge_id", "challenge_digest",
          "challenge_expires_at", "owner_approval_id", "proof_generated_at",
          "enrollment_capability"}) {
      fields.erase(name);
    }
    // With the pending handle gone, the key id takes its place in the map key:
    // "binding=b1|device=d1|installation=i1|key=k1".
    key_records->insert_or_assign(
        fmt::format("binding={}|device={}|installation={}|key={}", account_device_binding_id,
                    device_id, installation_id, key_id),
        std::move(key_record));

    JsonObject* installations = TRY(existing_object_section(record, "installation_records"));
    const auto found = std::ranges::find_if(*installations, [&](const JsonMember& entry) {
      return member_is(entry.value, "device_id", device_id) &&
             member_is(entry.value, "installation_id", installation_id);
    });
    // An installation is bound once: one that is already current_bound or retired is refused.
    if (found == installations->end() || !member_is(found->value, "state", "current_unbound")) {
      return conflict();
    }
    JsonObject& installation = found->value.as_object();
    // The origin decides where the receipt digest goes. For a fresh installation it replaces the
    // installation_lineage_digest stored by commit_current_installation_record. For one made by a
    // reset, that member holds the digest computed from its lineage and must stay, so the receipt
    // goes to registration_receipt_digest.
    const std::string_view digest_member =
        member_is(found->value, "origin", "fresh")   ? "installation_lineage_digest"
        : member_is(found->value, "origin", "reset") ? "registration_receipt_digest"
                                                     : "";
    // An origin that is neither fresh nor reset has no member for the digest and is refused before
    // the installation is changed.
    if (digest_member.empty()) return conflict();
    set_text(installation, "state", "current_bound");
    set_text(installation, "account_device_binding_id", account_device_binding_id);
    set_text(installation, "installation_lineage_id", installation_lineage_id);
    set_text(installation, "key_id", key_id);
    set_text(installation, digest_member, receipt_digest);
    record.insert_or_assign("profile_keyset_floor", std::move(profile_keyset_floor));
    return {};
  });
}

JournalCommitOutcome commit_key_delete_pending(
    ProtectedJournal& journal, const Clock& clock, std::string_view provider_key_name,
    DeleteScope scope, std::string_view delete_transition_id,
    std::string_view delete_receipt_digest,
    std::optional<std::string_view> replacement_installation_id) {
  // Notes the deletion and its receipt while the key record is still there. The record stays under
  // its map key until commit_key_only_delete or commit_installation_reset removes it.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    JsonObject* key_records = TRY(existing_object_section(record, "key_records"));
    JsonObject* key_record = TRY(find_key_record_by_provider_name(*key_records, provider_key_name));
    set_text(*key_record, "state", "delete_pending");
    set_text(*key_record, "delete_scope", delete_scope_text(scope));
    set_text(*key_record, "delete_transition_id", delete_transition_id);
    set_text(*key_record, "delete_receipt_digest", delete_receipt_digest);
    // Without an argument the member is not written, rather than written as an empty text.
    if (replacement_installation_id) {
      set_text(*key_record, "replacement_installation_id", *replacement_installation_id);
    }
    return {};
  });
}

JournalCommitOutcome commit_key_only_delete(ProtectedJournal& journal, const Clock& clock,
                                            std::string_view provider_key_name) {
  return commit_edit(journal, clock, [&](JsonObject& record) {
    return remove_key_record_by_provider_name(record, provider_key_name);
  });
}

JournalCommitOutcome commit_installation_reset(ProtectedJournal& journal, const Clock& clock,
                                               const InstallationResetRequest& request) {
  // Removes the key, drops what was kept for its binding, retires the predecessor installation and
  // adds its replacement. All of it is one commit, so no stored record shows the old installation
  // retired without a new one in its place.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    TRY(remove_key_record_by_provider_name(record, request.provider_key_name));
    // Both the device and the binding must match, so entries of another binding on the same device
    // survive the reset.
    for (const std::string_view map : {"credential_floors", "manifest_floors", "routing_floors",
                                       "bundle_floors", "delivery_records", "staged_bundles"}) {
      TRY(drop_section_entries(record, map, [&](const JsonValue& entry) {
        return member_is(entry, "device_id", request.device_id) &&
               member_is(entry, "account_device_binding_id", request.account_device_binding_id);
      }));
    }
    for (const std::string_view map :
         {"rollout_admission_floors", "rollout_admission_completion_anchors"}) {
      // These two sections may be absent from a record, and drop_section_entries needs its
      // section, so an absent one is skipped. Their entries are matched by installation alone.
      if (record.find(map) == nullptr) continue;
      TRY(drop_section_entries(record, map, [&](const JsonValue& entry) {
        return member_is(entry, "installation_id", request.predecessor_installation_id);
      }));
    }
    // Retired installations of the device do not pile up: with i1 retired and i2 being reset to
    // i3, i1 is dropped here, i2 becomes retired below and i3 is added. The predecessor is exempt
    // whatever its state, because the lookup below needs it.
    TRY(drop_section_entries(record, "installation_records", [&](const JsonValue& entry) {
      return member_is(entry, "device_id", request.device_id) &&
             member_is(entry, "state", "retired") &&
             !member_is(entry, "installation_id", request.predecessor_installation_id);
    }));

    // Looked up after the entries are dropped, since erasing can move the remaining ones and leave
    // an earlier pointer wrong.
    JsonObject* installations = TRY(existing_object_section(record, "installation_records"));
    JsonValue* predecessor = installations->find(fmt::format(
        "device={}|installation={}", request.device_id, request.predecessor_installation_id));
    // The map key proves just the device and installation; the key and binding must also be those
    // of the request, or a different registration would be retired.
    if (predecessor == nullptr || !predecessor->is_object() ||
        !member_is(*predecessor, "key_id", request.key_id) ||
        !member_is(*predecessor, "account_device_binding_id", request.account_device_binding_id)) {
      return conflict();
    }
    // This reference points into the section, so its last use must come before the replacement is
    // inserted, which can move the entries.
    JsonObject& retired = predecessor->as_object();
    set_text(retired, "state", "retired");
    set_text(retired, "retirement_transition_id", request.delete_transition_id);
    set_text(retired, "retirement_receipt_digest", request.delete_receipt_digest);
    set_text(retired, "replacement_installation_id", request.replacement_installation_id);
    set_text(retired, "delivery_mode_at_retirement", request.delivery_mode_at_retirement);
    if (request.enforcement_anchor) {
      set_text(retired, "enforcement_anchor_at_retirement", *request.enforcement_anchor);
    }

    // At the largest epoch the increment would wrap to 0, so the reset is refused; otherwise epoch
    // 4 gives a replacement with epoch 5.
    if (request.predecessor_installation_epoch == UINT64_MAX) return conflict();
    JsonObject replacement;
    set_text(replacement, "device_id", request.device_id);
    set_text(replacement, "installation_id", request.replacement_installation_id);
    set_text(replacement, "state", "current_unbound");
    // This origin later makes commit_key_activation keep the lineage digest and store its receipt
    // apart.
    set_text(replacement, "origin", "reset");
    replacement.insert_or_assign("installation_epoch",
                                 JsonValue::from_u64(request.predecessor_installation_epoch + 1));
    set_text(replacement, "installation_lineage_id", request.installation_lineage_id);
    set_text(replacement, "minimum_delivery_mode", request.minimum_delivery_mode);
    // The lineage members repeat the transition, receipt, delivery mode and anchor just written to
    // the predecessor, so the two records agree on the reset that joins them.
    set_text(replacement, "lineage_predecessor_installation_id",
             request.predecessor_installation_id);
    set_text(replacement, "lineage_predecessor_digest", request.predecessor_lineage_digest);
    set_text(replacement, "lineage_reset_transition_id", request.delete_transition_id);
    set_text(replacement, "lineage_reset_receipt_digest", request.delete_receipt_digest);
    set_text(replacement, "lineage_delivery_mode_at_reset", request.delivery_mode_at_retirement);
    if (request.enforcement_anchor) {
      set_text(replacement, "lineage_enforcement_anchor_receipt_digest",
               *request.enforcement_anchor);
    }
    JsonValue replacement_value(std::move(replacement));
    // Computed once the other members are in place and before its own member is added: a member
    // set later would not be in the value that was digested, and the digest cannot cover itself.
    auto lineage_digest = compute_installation_lineage_digest(replacement_value);
    if (!lineage_digest) return conflict();
    set_text(replacement_value.as_object(), "installation_lineage_digest", *lineage_digest);
    installations->insert_or_assign(fmt::format("device={}|installation={}", request.device_id,
                                                request.replacement_installation_id),
                                    std::move(replacement_value));
    // Switched in the same commit, so the record does not go on naming the retired installation as
    // current.
    set_text(record, "current_installation_id", request.replacement_installation_id);
    return {};
  });
}

JournalCommitOutcome commit_current_installation_record(
    ProtectedJournal& journal, const Clock& clock, std::string_view device_id,
    std::string_view installation_id, std::string_view installation_lineage_digest) {
  // Adds a first installation, with epoch 1 and no predecessor, in the current_unbound state that
  // commit_key_activation requires. An entry already under the same device and installation is
  // replaced. The record's current_installation_id is not touched here.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    JsonObject* installations = TRY(existing_object_section(record, "installation_records"));
    JsonObject installation;
    set_text(installation, "device_id", device_id);
    set_text(installation, "installation_id", installation_id);
    set_text(installation, "state", "current_unbound");
    set_text(installation, "origin", "fresh");
    installation.insert_or_assign("installation_epoch", JsonValue::from_u64(1));
    set_text(installation, "installation_lineage_digest", installation_lineage_digest);
    set_text(installation, "minimum_delivery_mode", "legacy_plaintext");
    installations->insert_or_assign(
        fmt::format("device={}|installation={}", device_id, installation_id),
        JsonValue(std::move(installation)));
    return {};
  });
}

JournalCommitOutcome commit_rollout_admission_result(ProtectedJournal& journal, const Clock& clock,
                                                     JsonValue profile_keyset_floor,
                                                     std::string_view scope_key,
                                                     const JsonObject& floor,
                                                     const JsonObject& anchor) {
  // The floor and its completion anchor go under the same scope key in one commit, so one is not
  // stored without the other.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    record.insert_or_assign("profile_keyset_floor", std::move(profile_keyset_floor));
    JsonObject* floors = TRY(ensure_object_section(record, "rollout_admission_floors"));
    floors->insert_or_assign(scope_key, copy_of(floor));
    // Fetched after the floor is stored: adding a section can move the record's members, so the
    // floors pointer should not be used past this point.
    JsonObject* anchors =
        TRY(ensure_object_section(record, "rollout_admission_completion_anchors"));
    anchors->insert_or_assign(scope_key, copy_of(anchor));
    return {};
  });
}

JournalCommitOutcome commit_managed_bundle_floors(ProtectedJournal& journal, const Clock& clock,
                                                  const JsonValue& profile_keyset_floor,
                                                  std::string_view scope_key,
                                                  const JsonObject& bundle_floor) {
  // Unlike the rollout edit, this one copies the keyset floor, which the caller keeps, and expects
  // the bundle_floors section to exist already.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    record.insert_or_assign("profile_keyset_floor", copy_of(profile_keyset_floor));
    JsonObject* floors = TRY(existing_object_section(record, "bundle_floors"));
    floors->insert_or_assign(scope_key, copy_of(bundle_floor));
    return {};
  });
}

JournalCommitOutcome commit_credential_target_delivery(
    ProtectedJournal& journal, const Clock& clock,
    const CredentialTargetDeliveryTransition& transition, std::string scope_key,
    std::optional<std::string> staged_bundle_key) {
  // Stores one delivery as a whole: five sections get their entry under the same scope key, beside
  // the keyset floor, the installation's minimum delivery mode and the staged bundle. If one step
  // fails, none of them is committed. The transition is const, so its parts are copied.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    record.insert_or_assign("profile_keyset_floor", copy_of(transition.profile_keyset_floor));
    TRY(set_installation_minimum_delivery_mode(record, transition));
    TRY(insert_into_object_section(record, "bundle_floors", scope_key,
                                   copy_of(transition.bundle_floor)));
    TRY(insert_into_object_section(record, "delivery_records", scope_key,
                                   copy_of(transition.delivery_record)));
    // The scope's earlier staged bundles go first; in the other order this removal could also take
    // the bundle staged just below.
    TRY(remove_scoped_section_records(
        record, "staged_bundles",
        JsonValue(JsonObject(transition.credential_target_envelope_floor))));
    // A bundle is staged when both its key and its content are given. Otherwise the step above
    // still clears the old ones.
    if (staged_bundle_key && transition.staged_bundle) {
      TRY(insert_into_object_section(record, "staged_bundles", *staged_bundle_key,
                                     copy_of(*transition.staged_bundle)));
    }
    TRY(insert_into_object_section(record, "credential_target_envelope_floors", scope_key,
                                   copy_of(transition.credential_target_envelope_floor)));
    TRY(insert_into_object_section(record, "managed_online_freshness_completions", scope_key,
                                   copy_of(transition.managed_online_freshness_completion)));
    TRY(insert_into_object_section(record, "credential_target_delivery_anchors", scope_key,
                                   copy_of(transition.credential_target_delivery_anchor)));
    return {};
  });
}

JournalCommitOutcome commit_journal_record_replacement(ProtectedJournal& journal,
                                                       const Clock& clock, JsonValue expected,
                                                       JsonValue replacement) {
  // Replaces the whole record if it still equals the one the caller read. The record carries its
  // sequence, so a commit in between shows: a caller that read sequence 7 gets conflict once the
  // record is at 8.
  return commit_edit(journal, clock, [&](JsonObject& record) -> JournalResult<void> {
    // The comparison takes a JsonValue, so the record is moved into one and moved back before the
    // result is acted on, which avoids a copy.
    JsonValue current(std::move(record));
    const bool unchanged = json::json_values_equal(current, expected);
    record = std::move(current.as_object());
    if (!unchanged || !replacement.is_object()) return conflict();
    // Assigned into the same object, because commit_journal_mutation goes on using its pointer to
    // it. It then sets record_kind, sequence, previous_record_digest and written_at itself, so the
    // replacement's own values for these do not count.
    record = std::move(replacement.as_object());
    return {};
  });
}

}  // namespace tessaryn::journal
