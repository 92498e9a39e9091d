// The profile keyset floor carries the keyset bytes it claims and never moves
// back; registration receipt anchors are written once, at the activation of a
// reset installation, and never change.

#include "journal/semantics/semantic_checks.h"
#include "json/canonical.h"

namespace tessaryn::journal::semantics {

// An absent floor passes without a look at its other members. A present one must carry the keyset
// itself, and both its version and its digest are checked against that keyset.
Result<void> validate_profile_keyset_floor(const JsonValue& record) {
  const JsonValue* floor = record.find("profile_keyset_floor");
  if (floor == nullptr) return violation("profile keyset floor is missing");
  const JsonValue* state = floor->find("state");
  if (is_text(state, "absent")) return ok();
  if (!is_text(state, "present")) return violation("profile keyset floor state is invalid");
  const JsonValue* keyset = floor->find("profile_keyset");
  if (keyset == nullptr) return violation("profile keyset floor bytes are missing");
  // The transition check orders floors by the outer keyset_version, so that number has to agree
  // with the one inside the signed transcript.
  const JsonValue* signed_version =
      member(member(member(keyset, "signed_transcript"), "payload"), "keyset_version");
  if (!equal_or_null(floor->find("keyset_version"), signed_version)) {
    return violation("profile keyset floor bytes mismatch");
  }
  // The digest is taken over the canonical form of the whole keyset, so the order in which its
  // members were stored makes no difference.
  const std::string canonical = TRY(json::canonical_json(*keyset));
  if (!is_text(floor->find("profile_keyset_digest"), json::sha256_base64url(canonical))) {
    return violation("profile keyset floor bytes mismatch");
  }
  return ok();
}

// Rebuilds each map key from the entry's own members. Binding b1, device d1 and member m1 must be
// stored under "binding=b1|device=d1|member=m1"; an entry that lacks one of the three fails before
// the comparison.
Result<void> validate_credential_floor_keys(const JsonObject& floors) {
  // A built key must equal its own map key, and the document model keeps map
  // keys unique, so a repeated built key cannot get past the comparison.
  std::string built;
  for (const json::JsonMember& entry : floors) {
    const std::string_view binding =
        TRY(journal_text_member(entry.value, "account_device_binding_id"));
    const std::string_view device = TRY(journal_text_member(entry.value, "device_id"));
    const std::string_view member_id = TRY(journal_text_member(entry.value, "member_id"));
    // The string is emptied and reused, so its buffer serves the next entries too. Without the
    // clear, the second key would be appended to the first.
    built.clear();
    built.append("binding=")
        .append(binding)
        .append("|device=")
        .append(device)
        .append("|member=")
        .append(member_id);
    if (built != std::string_view(entry.name)) {
      return violation("duplicate or mismatched journal semantic key");
    }
  }
  return ok();
}

// The state may stay absent, go from absent to present, or stay present. There is no way back to
// absent, and two present floors are then compared by version.
Result<void> validate_profile_keyset_floor_transition(const JsonValue& previous,
                                                      const JsonValue& next) {
  const JsonValue* before = member(member(previous, "journal_record"), "profile_keyset_floor");
  const JsonValue* after = member(member(next, "journal_record"), "profile_keyset_floor");
  const auto state = text_of(member(before, "state"));
  const auto next_state = text_of(member(after, "state"));
  if (!state || !next_state) return violation("profile keyset floor state regressed");
  if (*state == "absent") {
    if (*next_state == "absent" || *next_state == "present") return ok();
    return violation("profile keyset floor state regressed");
  }
  if (*state != "present" || *next_state != "present") {
    return violation("profile keyset floor state regressed");
  }
  const auto version = non_negative_integer(member(before, "keyset_version"));
  const auto next_version = non_negative_integer(member(after, "keyset_version"));
  if (!version || !next_version) return violation("profile keyset floor version is invalid");
  // From version 7, a next version of 6 is a rollback and 8 is accepted without comparing the
  // contents. A second 7 must equal the old floor in full, so one version cannot stand for two
  // keysets.
  if (*next_version < *version) return violation("profile keyset floor rolled back");
  if (*next_version > *version) return ok();
  if (!json::json_values_equal(*before, *after)) {
    return violation("equal profile keyset floor changed");
  }
  return ok();
}

namespace {

constexpr std::string_view kAnchorChanged = "registration receipt anchor changed or removed";

// The previous pending-proof registration key that the anchored record names.
const JsonValue* find_pending_proof_key(const JsonObject& keys, const JsonValue& anchored) {
  for (const json::JsonMember& entry : keys) {
    const JsonValue& key = entry.value;
    // All of these must match, since the key is what justifies the new anchor. The result points
    // into the given map and lives only as long as it does.
    if (member_is(key, "state", "pending_proof") && member_is(key, "purpose", "register") &&
        members_equal(key, "device_id", anchored, "device_id") &&
        members_equal(key, "installation_id", anchored, "installation_id") &&
        members_equal(key, "account_device_binding_id", anchored, "account_device_binding_id") &&
        members_equal(key, "installation_lineage_id", anchored, "installation_lineage_id") &&
        members_equal(key, "key_id", anchored, "key_id")) {
      return &key;
    }
  }
  return nullptr;
}

// The provider name and server id must both carry over, so activating some other key does not
// complete the proof.
bool has_active_key(const JsonObject& keys, const JsonValue& pending) {
  for (const json::JsonMember& entry : keys) {
    const JsonValue& key = entry.value;
    if (members_equal(key, "provider_key_name", pending, "provider_key_name") &&
        member_is(key, "state", "active") && members_equal(key, "key_id", pending, "key_id")) {
      return true;
    }
  }
  return false;
}

// The record as activation leaves it: bound to the key, anchored, nothing else changed.
JsonValue expected_activation(const JsonValue& before, const JsonValue& after) {
  JsonValue expected = json::clone_json_value(before);
  JsonObject& object = expected.as_object();
  object.insert_or_assign("state", JsonValue("current_bound"));
  // These three values are taken from the next record, so the comparison made with this copy does
  // not judge them. The binding and key id are tied to a key afterwards, by
  // find_pending_proof_key. Every other member, the lineage included, must be as it was before.
  for (const std::string_view name :
       {"account_device_binding_id", "key_id", "registration_receipt_digest"}) {
    const JsonValue* value = after.find(name);
    object.insert_or_assign(name, value != nullptr ? json::clone_json_value(*value) : JsonValue());
  }
  return expected;
}

}  // namespace

// The first pass makes sure the old anchors survive; the second finds the new ones and ties each
// to the activation of a key in the same commit. Records are paired by map key in both passes.
Result<void> validate_registration_receipt_anchor_transition(const JsonValue& previous,
                                                             const JsonValue& next) {
  const JsonValue* before = member(previous, "journal_record");
  const JsonValue* after = member(next, "journal_record");
  const JsonObject* records = as_object(member(before, "installation_records"));
  if (records == nullptr) return member_violation("installation_records");
  const JsonObject* next_records = as_object(member(after, "installation_records"));
  if (next_records == nullptr) return member_violation("installation_records");

  for (const json::JsonMember& entry : *records) {
    const JsonValue* anchor = entry.value.find("registration_receipt_digest");
    if (anchor == nullptr) continue;
    const JsonValue* kept = next_records->find(entry.name);
    if (kept != nullptr) {
      const JsonValue* next_anchor = kept->find("registration_receipt_digest");
      if (next_anchor == nullptr || !json::json_values_equal(*anchor, *next_anchor)) {
        return violation(kAnchorChanged);
      }
    } else if (!member_is(entry.value, "state", "retired")) {
      return violation(kAnchorChanged);
    }
  }

  // Example of a valid new anchor: a reset record goes from current_unbound to current_bound,
  // while its register key goes from pending_proof to active under the same provider name and key
  // id.
  for (const json::JsonMember& entry : *next_records) {
    const JsonValue& anchored = entry.value;
    if (anchored.find("registration_receipt_digest") == nullptr) continue;
    // A record cannot arrive with its anchor already in place. It must first have stood in the
    // journal without one.
    const JsonValue* predecessor = records->find(entry.name);
    if (predecessor == nullptr) return violation("registration receipt anchor lacks predecessor");
    // An anchor that was there before has been compared in the first pass, so it needs no
    // activation now.
    if (predecessor->find("registration_receipt_digest") != nullptr) continue;
    // The object test must come first, because expected_activation edits the copy of this record
    // as an object.
    if (!predecessor->is_object() || !member_is(*predecessor, "origin", "reset") ||
        !member_is(*predecessor, "state", "current_unbound") ||
        !json::json_values_equal(expected_activation(*predecessor, anchored), anchored)) {
      return violation("registration receipt anchor outside reset activation");
    }
    // The key maps are needed only for a new anchor, so a commit without one is not judged on them
    // here. The pending key is sought in the previous document and the active one in the next.
    const JsonObject* keys = as_object(member(before, "key_records"));
    if (keys == nullptr) return member_violation("key_records");
    const JsonValue* pending = find_pending_proof_key(*keys, anchored);
    if (pending == nullptr) return violation("registration receipt anchor lacks pending proof");
    const JsonObject* next_keys = as_object(member(after, "key_records"));
    if (next_keys == nullptr) return member_violation("key_records");
    if (!has_active_key(*next_keys, *pending)) {
      return violation("registration receipt anchor lacks active key");
    }
  }
  return ok();
}

}  // namespace tessaryn::journal::semantics
