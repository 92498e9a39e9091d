// Credential-target authority: per binding scope, the envelope floor, the
// online freshness completion and the delivery anchor describe one state that
// agrees with the installation, the recipient key, the bundle floor, the
// delivery record and the staged bundles of that scope; between records the
// state only moves forward.

#include <array>
#include <unordered_set>
#include <vector>

#include "journal/semantics/semantic_checks.h"
#include "json/canonical.h"

namespace tessaryn::journal::semantics {

namespace {

// The members that tie a value to its scope. check_scope uses them to match the floor with the
// completion, the anchor and the delivery record, and to pick out the staged bundles.
constexpr std::array<std::string_view, 4> kScopeMembers = {
    "account_device_binding_id", "installation_lineage_id", "device_id", "installation_id"};
constexpr std::array<std::string_view, 4> kBundleMembers = {
    "bundle_id", "bundle_revision", "bundle_payload_digest", "bundle_digest"};
// Shorter than kBundleMembers by bundle_payload_digest: the completion is compared on three
// members, the delivery anchor and a staged bundle on four.
constexpr std::array<std::string_view, 3> kCompletionBundleMembers = {
    "bundle_id", "bundle_revision", "bundle_digest"};

// Window sums past the last representable second have no result; the window
// they belong to then fails with its own violation.
bool is_sum(const DateTime& value, const DateTime& base, std::int64_t seconds) {
  // Demands the exact second, not an upper limit. For a base of 12:00:00 and 60 seconds only
  // 12:01:00 passes, and 12:00:59 fails like 12:01:01.
  const auto sum = add_seconds_to_datetime(base, seconds);
  return sum.has_value() && *sum == value;
}

// References into one journal record, gathered once by validate_credential_target_authority and
// handed to the check of each floor. It owns nothing, so the record has to outlive it.
struct Scope {
  std::string_view pointer;
  const JsonObject& bundle_floors;
  const JsonObject& delivery_records;
  const JsonObject& staged_bundles;
  const JsonObject& installation_records;
  const JsonObject& key_records;
};

// Goes through all installation records and counts the matches instead of stopping at the first,
// because a second bound record for the same device and installation is a violation too. On
// success the pointer is never null.
Result<const JsonValue*> scope_installation(const Scope& s, const JsonValue& floor) {
  const JsonValue* found = nullptr;
  int count = 0;
  for (const json::JsonMember& entry : s.installation_records) {
    const JsonValue& installation = entry.value;
    if (is_text(installation.find("installation_id"), s.pointer) &&
        members_equal(installation, "device_id", floor, "device_id") &&
        member_is(installation, "state", "current_bound")) {
      found = &installation;
      ++count;
    }
  }
  // The count has to be tested first: with no match the pointer is null, and the short circuit
  // keeps the comparisons after it from being reached.
  if (count != 1 ||
      !members_equal(*found, "account_device_binding_id", floor, "account_device_binding_id") ||
      !members_equal(*found, "installation_lineage_id", floor, "installation_lineage_id") ||
      !members_equal(*found, "key_id", floor, "recipient_key_id")) {
    return violation("credential target current installation mismatch");
  }
  return found;
}

// Exactly one key record must match the floor on all five identity members and be active or
// recovery_required. Keys in other states are not counted, so a retired or pending record beside
// the usable one does no harm.
Result<void> check_recipient_key(const Scope& s, const JsonValue& floor) {
  const JsonValue* found = nullptr;
  int count = 0;
  for (const json::JsonMember& entry : s.key_records) {
    const JsonValue& key = entry.value;
    if (members_equal(key, "key_id", floor, "recipient_key_id") &&
        members_equal(key, "device_id", floor, "device_id") &&
        members_equal(key, "installation_id", floor, "installation_id") &&
        members_equal(key, "account_device_binding_id", floor, "account_device_binding_id") &&
        members_equal(key, "installation_lineage_id", floor, "installation_lineage_id") &&
        (member_is(key, "state", "active") || member_is(key, "state", "recovery_required"))) {
      found = &key;
      ++count;
    }
  }
  // As in scope_installation, the count guards the dereference of the pointer.
  if (count != 1 || !members_equal(*found, "algorithm", floor, "algorithm")) {
    return violation("credential target recipient key mismatch");
  }
  return ok();
}

// Holds the array to strictly ascending target ids and then to the digest stored beside it. An
// empty array passes the loop and is still measured against the digest.
Result<void> check_target_generations(const JsonValue& floor) {
  const JsonValue* generations = floor.find("target_generations");
  if (generations == nullptr || !generations->is_array()) {
    return violation("credential target generations are invalid");
  }
  std::unordered_set<std::string_view> seen;
  std::optional<std::string_view> last;
  for (const JsonValue& element : generations->as_array()) {
    const std::string_view target_id = TRY(journal_text_member(element, "target_id"));
    // The set gives repeats a message of their own even when they are not neighbours: a, b, a is
    // reported as a duplicate, while b, a is reported as out of order.
    if (!seen.insert(target_id).second) return violation("duplicate credential target generation");
    if (last && !(*last < target_id)) {
      return violation("credential target generations are not strictly ordered");
    }
    last = target_id;
  }
  // The digest covers the canonical form of the array alone, not the floor around it, and comes
  // after the loop so that it is computed only for a well-formed list.
  const std::string canonical = TRY(json::canonical_json(*generations));
  if (!is_text(floor.find("target_generations_digest"), json::sha256_base64url(canonical))) {
    return violation("credential target generations digest mismatch");
  }
  return ok();
}

// Holds the installation, the delivery record and the staged bundles to what the anchor's state
// implies. Each state has its own block that returns, and the code after the last block serves
// recovered.
Result<void> check_authority_state(std::string_view state, const JsonValue& floor,
                                   const JsonValue& anchor, const JsonValue& installation,
                                   const JsonValue& delivery,
                                   const std::vector<const JsonValue*>& staged,
                                   const DateTime& proof_issued_at) {
  // Needed by prepared, enforced and rolled_back. The recovered state ignores it and compares
  // recovery_source_envelope_digest with the floor instead.
  const bool envelope_matches =
      members_equal(anchor, "credential_target_envelope_digest", floor, "envelope_digest");
  if (state == "prepared") {
    // While prepared, the delivery record is already envelope_prepared but the installation still
    // has to be at legacy_plaintext. That leaves the rollback open, since
    // validate_current_installation_transition refuses to lower an enforced installation.
    if (!member_is(installation, "minimum_delivery_mode", "legacy_plaintext") ||
        !member_is(delivery, "delivery_mode", "envelope_prepared") ||
        !members_equal(delivery, "transition_id", anchor, "transition_id") ||
        !members_equal(delivery, "prepare_receipt_digest", anchor, "prepare_receipt_digest") ||
        !envelope_matches) {
      return violation("credential target prepared anchor mismatch");
    }
    // Exactly one staged bundle has to exist, and testing the size first makes the access to
    // element 0 valid. Its expiry must equal that of the prepare receipt in the anchor.
    if (staged.size() != 1 || !journal_members_agree(*staged[0], anchor, kBundleMembers) ||
        !members_equal(*staged[0], "transition_id", anchor, "transition_id") ||
        !members_equal(*staged[0], "prepare_receipt_digest", anchor, "prepare_receipt_digest") ||
        !members_equal(*staged[0], "expires_at", anchor, "prepare_receipt_expires_at")) {
      return violation("credential target staged bundle mismatch");
    }
    return ok();
  }
  // Unknown states are turned away here, which is what lets the end of the function take whatever
  // remains as recovered. A new state needs both an entry here and a block of its own.
  if (state != "enforced" && state != "rolled_back" && state != "recovered") {
    return violation("credential target authority state is invalid");
  }
  // Only prepared has a staged bundle. In the other three states, one left in the same scope is a
  // violation.
  if (!staged.empty()) return violation("credential target unexpected staged bundle");
  if (state == "enforced") {
    if (!member_is(installation, "minimum_delivery_mode", "envelope_enforced") ||
        !member_is(delivery, "delivery_mode", "envelope_enforced") ||
        !members_equal(delivery, "transition_id", anchor, "transition_id") ||
        !members_equal(delivery, "enforcement_anchor_receipt_digest", anchor,
                       "enforcement_anchor_receipt_digest") ||
        !envelope_matches) {
      return violation("credential target enforced anchor mismatch");
    }
    return ok();
  }
  if (state == "rolled_back") {
    // The delivery record keeps the rollback under separate names, so its rollback_transition_id
    // is what has to match the anchor's transition_id.
    if (!member_is(installation, "minimum_delivery_mode", "legacy_plaintext") ||
        !member_is(delivery, "delivery_mode", "legacy_plaintext") ||
        !members_equal(delivery, "rollback_transition_id", anchor, "transition_id") ||
        !members_equal(delivery, "rollback_receipt_digest", anchor, "rollback_receipt_digest") ||
        !members_equal(delivery, "rollback_committed_at", anchor, "rollback_committed_at") ||
        !envelope_matches) {
      return violation("credential target rollback anchor mismatch");
    }
    return ok();
  }
  const DateTime prepare_expires_at =
      TRY(journal_timestamp_member(anchor, "recovery_source_prepare_expires_at"));
  // Recovery has to wait until the prepare has run out. With an expiry of 12:00:00, a proof issued
  // at 12:00:00 passes and one issued at 11:59:59 fails.
  if (prepare_expires_at > proof_issued_at) {
    return violation("credential target recovery predates prepare expiry");
  }
  if (!member_is(installation, "minimum_delivery_mode", "legacy_plaintext") ||
      !member_is(delivery, "delivery_mode", "legacy_plaintext") ||
      !members_equal(anchor, "recovery_source_envelope_digest", floor, "envelope_digest")) {
    return violation("credential target recovery anchor mismatch");
  }
  return ok();
}

// Runs from identity to meaning: the three values are first shown to belong to this key and
// installation, then the times and bundles are compared, and the state comes last. The later steps
// rely on the earlier ones, for example on the parsed times and the matched installation.
Result<void> check_scope(const Scope& s, const AuthorityMaps& maps, std::string_view key,
                         const JsonValue& floor) {
  const JsonValue* completion = maps.completions->find(key);
  if (completion == nullptr) return violation("credential target freshness completion is missing");
  const JsonValue* anchor = maps.anchors->find(key);
  if (anchor == nullptr) return violation("credential target delivery anchor is missing");
  if (TRY(binding_device_installation_key(floor)) != key ||
      TRY(binding_device_installation_key(*completion)) != key ||
      TRY(binding_device_installation_key(*anchor)) != key) {
    return violation("credential target map key does not match value scope");
  }
  // All floors are held to the pointer, so authority for a former installation cannot remain
  // beside the current one.
  if (TRY(journal_text_member(floor, "installation_id")) != s.pointer) {
    return violation("credential target authority is not for current installation");
  }
  // The floor is compared with each of the other two, which makes those two agree with each other
  // as well.
  if (!journal_members_agree(floor, *completion, kScopeMembers) ||
      !journal_members_agree(floor, *anchor, kScopeMembers)) {
    return violation("credential target authority triplet scope mismatch");
  }
  const JsonValue& installation = *TRY(scope_installation(s, floor));
  TRY(check_recipient_key(s, floor));
  TRY(check_target_generations(floor));

  const DateTime issued_at = TRY(journal_timestamp_member(floor, "issued_at"));
  const DateTime refresh_after = TRY(journal_timestamp_member(floor, "refresh_after"));
  const DateTime expires_at = TRY(journal_timestamp_member(floor, "expires_at"));
  const DateTime grace_until = TRY(journal_timestamp_member(floor, "offline_grace_until"));
  // Every step is strict, so two equal times fail. An envelope whose refresh_after equals its
  // issued_at is refused.
  if (!(issued_at < refresh_after && refresh_after < expires_at && expires_at < grace_until)) {
    return violation("credential target envelope time order is invalid");
  }

  const JsonValue* bundle_floor = s.bundle_floors.find(key);
  if (bundle_floor == nullptr) return violation("credential target bundle floor is missing");
  if (!journal_members_agree(*completion, *bundle_floor, kCompletionBundleMembers)) {
    return violation("credential target completion bundle mismatch");
  }

  const DateTime proof_issued_at =
      TRY(journal_timestamp_member(*completion, "freshness_proof_issued_at"));
  const DateTime proof_expires_at =
      TRY(journal_timestamp_member(*completion, "freshness_proof_expires_at"));
  const DateTime completed_at = TRY(journal_timestamp_member(*completion, "completed_at"));
  // The proof lasts exactly 60 seconds, and its end is excluded. For a proof issued at 12:00:00,
  // completion from 12:00:00 to 12:00:59 passes and 12:01:00 is too late.
  if (!is_sum(proof_expires_at, proof_issued_at, 60) || completed_at < proof_issued_at ||
      !(completed_at < proof_expires_at)) {
    return violation("credential target freshness completion window is invalid");
  }

  if (!journal_members_agree(*anchor, *bundle_floor, kBundleMembers)) {
    return violation("credential target delivery anchor bundle mismatch");
  }
  const DateTime capabilities_issued_at =
      TRY(journal_timestamp_member(*anchor, "client_capabilities_issued_at"));
  const DateTime verified_until =
      TRY(journal_timestamp_member(*anchor, "client_capabilities_verified_until"));
  const DateTime cache_until =
      TRY(journal_timestamp_member(*anchor, "client_capabilities_cache_until"));
  // Both windows count from the moment the capabilities were issued, not one from the end of the
  // other: issued at 12:00:00, they must end at 12:15:00 and at 12:00:00 on the next day.
  if (!is_sum(verified_until, capabilities_issued_at, 900) ||
      !is_sum(cache_until, capabilities_issued_at, 86400)) {
    return violation("credential target client capability window is invalid");
  }
  // Acceptance in the same second as the completion is still allowed.
  if (TRY(journal_timestamp_member(*anchor, "accepted_at")) < completed_at) {
    return violation("credential target anchor predates freshness completion");
  }

  const JsonValue* delivery = s.delivery_records.find(key);
  if (delivery == nullptr) return violation("credential target delivery record is missing");
  // Being found under the right key says nothing about the value stored there, so the scope
  // members of the delivery record are compared too.
  if (!journal_members_agree(*delivery, floor, kScopeMembers)) {
    return violation("credential target delivery record scope mismatch");
  }

  // Staged bundles are keyed by transition as well, so the scope's key cannot find them and the
  // whole map is scanned. How many there may be is left to check_authority_state.
  std::vector<const JsonValue*> staged;
  for (const json::JsonMember& entry : s.staged_bundles) {
    if (journal_members_agree(entry.value, floor, kScopeMembers)) staged.push_back(&entry.value);
  }
  const std::string_view state = TRY(journal_text_member(*anchor, "authority_state"));
  // The proof must lie from issued_at up to, but not including, expires_at; the offline grace does
  // not extend this. The recovered state is exempt and is measured against the prepare expiry
  // instead.
  if (state != "recovered" && (proof_issued_at < issued_at || !(proof_issued_at < expires_at))) {
    return violation("credential target proof is outside envelope window");
  }
  return check_authority_state(state, floor, *anchor, installation, *delivery, staged,
                               proof_issued_at);
}

}  // namespace

// Compares the three keysets first, then collects what every scope needs, then checks each floor.
// A record without authority maps passes before any of the other maps is read.
Result<void> validate_credential_target_authority(const JsonValue& record) {
  const auto maps = TRY(credential_target_authority_maps(record));
  if (!maps) return ok();
  const JsonObject& floors = *maps->envelope_floors;
  // The sizes catch completions or anchors that have no floor, which the loop over the floors
  // below would not meet.
  if (floors.size() != maps->completions->size() || floors.size() != maps->anchors->size()) {
    return violation("credential target authority keysets differ");
  }
  for (const json::JsonMember& entry : floors) {
    if (!maps->completions->contains(entry.name) || !maps->anchors->contains(entry.name)) {
      return violation("credential target authority keysets differ");
    }
  }
  const JsonObject* bundle_floors = TRY(journal_object_member(record, "bundle_floors"));
  const JsonObject* delivery_records = TRY(journal_object_member(record, "delivery_records"));
  const JsonObject* staged_bundles = TRY(journal_object_member(record, "staged_bundles"));
  const JsonObject* installation_records = TRY(journal_installation_records(record));
  const JsonObject* key_records = TRY(journal_object_member(record, "key_records"));
  const Scope scope{TRY(read_current_installation_id(record)),
                    *bundle_floors,
                    *delivery_records,
                    *staged_bundles,
                    *installation_records,
                    *key_records};
  for (const json::JsonMember& entry : floors) {
    TRY(check_scope(scope, *maps, entry.name, entry.value));
  }
  return ok();
}

namespace {

// The delivery anchor's state only moves along these edges.
bool is_allowed_authority_move(std::string_view from, std::string_view to) {
  // Only prepared leads to other outcomes. A scope may go prepared, rolled_back, prepared,
  // enforced, but not from rolled_back straight to enforced. Nothing leaves enforced except
  // enforced itself, and an unknown starting state allows no move, not even to itself.
  if (from == "prepared") {
    return to == "prepared" || to == "enforced" || to == "rolled_back" || to == "recovered";
  }
  if (from == "enforced") return to == "enforced";
  if (from == "rolled_back") return to == "rolled_back" || to == "prepared";
  if (from == "recovered") return to == "recovered" || to == "prepared";
  return false;
}

// Compares one scope of the previous record with its successor in three stages: the anchor's
// state, the bundle floor, then the envelope floor. Each may stand still or move forward.
Result<void> check_scope_transition(std::string_view key, const JsonValue& old_floor,
                                    const AuthorityMaps& maps, const AuthorityMaps& next_maps,
                                    const JsonObject& bundle_floors,
                                    const JsonObject& next_bundle_floors) {
  const JsonValue* new_floor = next_maps.envelope_floors->find(key);
  if (new_floor == nullptr) return violation("current credential target scope was removed");
  const JsonValue* old_anchor = maps.anchors->find(key);
  if (old_anchor == nullptr) return violation("old credential target anchor is missing");
  const std::string_view old_state = TRY(journal_text_member(*old_anchor, "authority_state"));
  const JsonValue* new_anchor = next_maps.anchors->find(key);
  if (new_anchor == nullptr) return violation("new credential target anchor is missing");
  const std::string_view new_state = TRY(journal_text_member(*new_anchor, "authority_state"));
  if (!is_allowed_authority_move(old_state, new_state)) {
    return violation("credential target authority state regressed");
  }

  const JsonValue* old_bundle = bundle_floors.find(key);
  if (old_bundle == nullptr) return violation("old credential target bundle floor is missing");
  const JsonValue* new_bundle = next_bundle_floors.find(key);
  if (new_bundle == nullptr) return violation("new credential target bundle floor is missing");
  const auto old_revision = non_negative_integer(old_bundle->find("bundle_revision"));
  if (!old_revision) return violation("old credential target bundle revision is invalid");
  const auto new_revision = non_negative_integer(new_bundle->find("bundle_revision"));
  if (!new_revision) return violation("new credential target bundle revision is invalid");
  // From revision 4, a 3 is refused and a 5 may carry any content. A 4 has to be equal in the
  // whole value, not merely in its digests.
  if (*new_revision < *old_revision)
    return violation("credential target bundle revision regressed");
  if (*new_revision == *old_revision && !json::json_values_equal(*old_bundle, *new_bundle)) {
    return violation("equal credential target bundle revision changed");
  }

  const DateTime old_issued = TRY(journal_timestamp_member(old_floor, "issued_at"));
  const DateTime new_issued = TRY(journal_timestamp_member(*new_floor, "issued_at"));
  // The issue time plays the part of a revision for the envelope floor: earlier is refused, and
  // the same time demands an identical floor.
  if (new_issued < old_issued) return violation("credential target envelope floor regressed");
  if (new_issued == old_issued && !json::json_values_equal(old_floor, *new_floor)) {
    return violation("equal credential target envelope time changed");
  }
  // Earlier times have been refused above, so this leaves with equal, unchanged floors. Everything
  // below concerns a newer envelope.
  if (!(old_issued < new_issued)) return ok();
  // A newer envelope may bring new times and generations, but it has to keep the plan of the old
  // one.
  if (!members_equal(*new_floor, "credential_target_plan_digest", old_floor,
                     "credential_target_plan_digest")) {
    return violation("credential target plan changed");
  }
  const TargetGenerations old_targets = TRY(read_target_generations(old_floor));
  const TargetGenerations new_targets = TRY(read_target_generations(*new_floor));
  // Has to come before the loops: they advance both iterators but test only the old one for its
  // end.
  if (old_targets.size() != new_targets.size()) return violation("credential target set changed");
  // A pass of its own, so that any change in the set of targets is reported before a generation is
  // judged.
  for (auto o = old_targets.begin(), n = new_targets.begin(); o != old_targets.end(); ++o, ++n) {
    if (o->first != n->first) return violation("credential target set changed");
  }
  for (auto o = old_targets.begin(), n = new_targets.begin(); o != old_targets.end(); ++o, ++n) {
    // Each target is judged by itself. From a at 3 and b at 5, going to 3 and 6 passes, while 4
    // and 4 fails on b although a rose.
    if (n->second < o->second) return violation("credential target generation regressed");
  }
  return ok();
}

}  // namespace

// Once a record has authority maps, each of its scopes must live on in the next record for as long
// as the installation stays the same. A first introduction passes without comparison.
Result<void> validate_credential_target_authority_transition(const JsonValue& previous,
                                                             const JsonValue& next) {
  const JsonValue& before = *TRY(journal_record_object(previous));
  const JsonValue& after = *TRY(journal_record_object(next));
  const auto maps = TRY(credential_target_authority_maps(before));
  const auto next_maps = TRY(credential_target_authority_maps(after));
  if (!maps) return ok();
  const std::string_view pointer = TRY(read_current_installation_id(before));
  const std::string_view next_pointer = TRY(read_current_installation_id(after));
  if (pointer != next_pointer) {
    // The next maps may be missing here. Unlike the rollout check, this one tests for removal only
    // after the pointers, so a new installation may start without any authority maps.
    if (next_maps && has_installation_record(*next_maps->envelope_floors, pointer)) {
      return violation("installation reset retained old credential target authority");
    }
    return ok();
  }
  if (!next_maps) return violation("credential target authority was removed after introduction");
  const JsonObject& bundle_floors = *TRY(journal_object_member(before, "bundle_floors"));
  const JsonObject& next_bundle_floors = *TRY(journal_object_member(after, "bundle_floors"));
  // Follows the scopes of the previous record. One that is new in the next record is not compared
  // with anything here.
  for (const json::JsonMember& entry : *maps->envelope_floors) {
    TRY(check_scope_transition(entry.name, entry.value, *maps, *next_maps, bundle_floors,
                               next_bundle_floors));
  }
  return ok();
}

}  // namespace tessaryn::journal::semantics
