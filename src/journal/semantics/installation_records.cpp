// Installation records: at most one current record and one retained tombstone
// per device, each tombstone chained to the reset installation that replaced
// it, a key behind every bound installation and the secrecy floor of every
// delivery record.

#include <array>
#include <unordered_set>

#include "journal/semantics/journal_semantics.h"
#include "journal/semantics/semantic_checks.h"
#include "json/canonical.h"

namespace tessaryn::journal {

using semantics::member_violation;
using semantics::violation;

// Copies the record's lineage members into a separate lineage document and hashes its canonical
// text. The stored installation_lineage_digest is not an input, so callers can compare the result
// with it. Every name and value placed here is part of the hash: changing one makes digests
// already stored fail in is_linked and validate_installation_records.
Result<std::string> compute_installation_lineage_digest(const json::JsonValue& installation) {
  const std::string_view mode_at_reset =
      TRY(semantics::journal_text_member(installation, "lineage_delivery_mode_at_reset"));
  std::string_view lineage_mode;
  // Two modes collapse into one: a reset made under "envelope_prepared" is hashed with
  // "legacy_plaintext" as its minimum, and only "envelope_enforced" keeps its own name. A text
  // outside these three is a violation, not a default.
  if (mode_at_reset == "legacy_plaintext" || mode_at_reset == "envelope_prepared") {
    lineage_mode = "legacy_plaintext";
  } else if (mode_at_reset == "envelope_enforced") {
    lineage_mode = "envelope_enforced";
  } else {
    return violation("reset delivery mode is invalid");
  }
  const auto epoch = semantics::non_negative_integer(installation.find("installation_epoch"));
  // Zero is refused because the previous epoch is written as epoch minus one, which would wrap in
  // unsigned arithmetic. Epoch 1 is the lowest accepted and records a previous epoch of 0.
  if (!epoch || *epoch == 0) return violation("replacement installation epoch is invalid");

  // An absent member still gets its place in the lineage document, filled with a
  // default-constructed value, so leaving a member out of the record does not shorten what is
  // hashed.
  const auto copy = [&](std::string_view name) {
    const json::JsonValue* value = installation.find(name);
    return value != nullptr ? json::clone_json_value(*value) : json::JsonValue();
  };
  json::JsonObject lineage;
  lineage.insert_or_assign("schema", json::JsonValue("tessaryn.installation-lineage"));
  lineage.insert_or_assign("schema_version", json::JsonValue::from_u64(1));
  lineage.insert_or_assign("installation_lineage_id", copy("installation_lineage_id"));
  lineage.insert_or_assign("device_id", copy("device_id"));
  lineage.insert_or_assign("previous_installation_id", copy("lineage_predecessor_installation_id"));
  lineage.insert_or_assign("replacement_installation_id", copy("installation_id"));
  lineage.insert_or_assign("previous_installation_epoch", json::JsonValue::from_u64(*epoch - 1));
  lineage.insert_or_assign("replacement_installation_epoch", json::JsonValue::from_u64(*epoch));
  lineage.insert_or_assign("previous_installation_lineage_digest",
                           copy("lineage_predecessor_digest"));
  lineage.insert_or_assign("reset_transition_id", copy("lineage_reset_transition_id"));
  lineage.insert_or_assign("reset_receipt_digest", copy("lineage_reset_receipt_digest"));
  lineage.insert_or_assign("minimum_delivery_mode", json::JsonValue(lineage_mode));
  // The anchor is the exception to the copy rule: it is added only when the record has it. A
  // record without the member therefore hashes differently from one that holds an explicit null.
  if (installation.find("lineage_enforcement_anchor_receipt_digest") != nullptr) {
    lineage.insert_or_assign("enforcement_anchor_receipt_digest",
                             copy("lineage_enforcement_anchor_receipt_digest"));
  }
  const std::string canonical = TRY(json::canonical_json(json::JsonValue(std::move(lineage))));
  return json::sha256_base64url(canonical);
}

namespace semantics {

namespace {

constexpr std::array<std::string_view, 2> kAdmissionMaps = {"rollout_admission_floors",
                                                            "rollout_admission_completion_anchors"};

constexpr std::string_view kIncompleteTombstone = "incomplete installation reset tombstone";

// A digest that could not be computed counts as a mismatch. Its own error text is dropped, and the
// caller sees only false.
bool has_installation_lineage_digest(const Result<std::string>& digest,
                                     const JsonValue& installation) {
  return digest.has_value() && is_text(installation.find("installation_lineage_digest"), *digest);
}

// Some entry of the named maps (absent or non-object maps count as empty)
// shares the two members with the record.
template <std::size_t N>
bool any_entry_shares(const JsonValue& record, const std::array<std::string_view, N>& maps,
                      const JsonValue& installation, std::string_view first,
                      std::string_view second) {
  for (const std::string_view name : maps) {
    const JsonObject* map = as_object(record.find(name));
    if (map == nullptr) continue;
    for (const json::JsonMember& entry : *map) {
      // Absent stands for null in these comparisons, so an entry and an installation that both
      // lack the second member still match when their first members are equal.
      if (members_equal(entry.value, first, installation, first) &&
          members_equal(entry.value, second, installation, second)) {
        return true;
      }
    }
  }
  return false;
}

// The reset installation carries the tombstone's lineage forward.
bool is_linked(const JsonValue& replacement, const JsonValue& tombstone, std::uint64_t epoch) {
  // A pair also passes when both records lack the member. The delivery mode cannot slip through
  // that way, because the digest computed below needs it as a text.
  if (!member_is(replacement, "origin", "reset") ||
      !members_equal(replacement, "lineage_predecessor_installation_id", tombstone,
                     "installation_id") ||
      !members_equal(replacement, "lineage_predecessor_digest", tombstone,
                     "installation_lineage_digest") ||
      !members_equal(replacement, "installation_lineage_id", tombstone,
                     "installation_lineage_id") ||
      !members_equal(replacement, "lineage_reset_transition_id", tombstone,
                     "retirement_transition_id") ||
      !members_equal(replacement, "lineage_reset_receipt_digest", tombstone,
                     "retirement_receipt_digest") ||
      !members_equal(replacement, "lineage_delivery_mode_at_reset", tombstone,
                     "delivery_mode_at_retirement")) {
    return false;
  }
  const auto next_epoch = non_negative_integer(replacement.find("installation_epoch"));
  // The maximum is tested before adding, since epoch + 1 would wrap to 0. A tombstone at epoch 4
  // accepts only a replacement at epoch 5.
  if (!next_epoch || epoch == UINT64_MAX || *next_epoch != epoch + 1) return false;
  if (!has_installation_lineage_digest(compute_installation_lineage_digest(replacement),
                                       replacement)) {
    return false;
  }
  // The secrecy floor may rise across a reset but not fall: an enforced tombstone needs an
  // enforced replacement.
  if (member_is(tombstone, "minimum_delivery_mode", "envelope_enforced") &&
      !member_is(replacement, "minimum_delivery_mode", "envelope_enforced")) {
    return false;
  }
  // Covers a tombstone that was running enforced when it retired, even if its own minimum was
  // lower and the test above let it pass. The replacement must then be enforced and carry the same
  // anchor digest.
  if (member_is(tombstone, "delivery_mode_at_retirement", "envelope_enforced") &&
      (!member_is(replacement, "minimum_delivery_mode", "envelope_enforced") ||
       !members_equal(replacement, "lineage_enforcement_anchor_receipt_digest", tombstone,
                      "enforcement_anchor_at_retirement"))) {
    return false;
  }
  return true;
}

// Holds references and views into the record under validation, so it must not outlive that record.
// The device set fills up across calls, which is why one scan serves all tombstones of a
// validation.
struct TombstoneScan {
  const JsonValue& record;
  const JsonObject& installations;
  const JsonObject& keys;
  std::unordered_set<std::string_view> devices;
};

// Collects what it finds about the replacement, the old key and leftover state first, then judges.
// Duplicates, a missing replacement id and a bad epoch have their own sentences; the other
// failures share kIncompleteTombstone.
Result<void> check_tombstone(TombstoneScan& scan, std::string_view device,
                             const JsonValue& tombstone) {
  if (!scan.devices.insert(device).second) {
    return violation("multiple retained installation tombstones for device");
  }
  const std::string_view replacement_id =
      TRY(journal_text_member(tombstone, "replacement_installation_id"));
  const JsonValue* replacement = nullptr;
  // Only a current record qualifies. If A was replaced by B and B is later retired in favour of C,
  // a retained A still naming B fails here, so an older tombstone cannot stay beside a newer one.
  for (const json::JsonMember& entry : scan.installations) {
    if (members_equal(entry.value, "device_id", tombstone, "device_id") &&
        is_text(entry.value.find("installation_id"), replacement_id) &&
        is_current_installation(entry.value)) {
      replacement = &entry.value;
      break;
    }
  }
  bool key_remains = false;
  // The key's state is not looked at: even a key record in "delete_pending" blocks the tombstone
  // until it is gone.
  for (const json::JsonMember& entry : scan.keys) {
    if (members_equal(entry.value, "device_id", tombstone, "device_id") &&
        members_equal(entry.value, "installation_id", tombstone, "installation_id")) {
      key_remains = true;
      break;
    }
  }
  // The old binding, not the installation: a reset starts a new binding.
  const bool live_state_remains = any_entry_shares(scan.record, kDeliverySideMaps, tombstone,
                                                   "device_id", "account_device_binding_id");
  const bool admission_remains =
      any_entry_shares(scan.record, kAdmissionMaps, tombstone, "device_id", "installation_id");
  // Read before the null test on the replacement, so a bad epoch is reported as such even when the
  // replacement is missing too.
  const auto epoch = non_negative_integer(tombstone.find("installation_epoch"));
  if (!epoch) return violation("installation epoch is invalid");
  if (replacement == nullptr) return violation(kIncompleteTombstone);
  if (!is_linked(*replacement, tombstone, *epoch) ||
      members_equal(tombstone, "replacement_installation_id", tombstone, "installation_id") ||
      key_remains || live_state_remains || admission_remains) {
    return violation(kIncompleteTombstone);
  }
  return ok();
}

// The key must agree on device, installation, binding and key id before its state counts. A
// pending deletion qualifies only with the "installation_reset" scope; with another scope the
// search goes on, as a later key may still match.
bool has_current_key_or_reset_intent(const JsonObject& keys, const JsonValue& installation) {
  for (const json::JsonMember& entry : keys) {
    const JsonValue& key = entry.value;
    if (!members_equal(key, "device_id", installation, "device_id") ||
        !members_equal(key, "installation_id", installation, "installation_id") ||
        !members_equal(key, "account_device_binding_id", installation,
                       "account_device_binding_id") ||
        !members_equal(key, "key_id", installation, "key_id")) {
      continue;
    }
    if (member_is(key, "state", "active") || member_is(key, "state", "recovery_required")) {
      return true;
    }
    if (member_is(key, "state", "delete_pending") &&
        member_is(key, "delete_scope", "installation_reset")) {
      return true;
    }
  }
  return false;
}

// The receipt digest is required on a bound reset installation, forbidden on an unbound one and on
// any origin other than "reset", and optional on a retired reset. When present it must decode to
// exactly 32 bytes.
bool is_valid_receipt_anchor(const JsonValue& installation) {
  const JsonValue* anchor = installation.find("registration_receipt_digest");
  if (anchor == nullptr) {
    return !(member_is(installation, "origin", "reset") &&
             member_is(installation, "state", "current_bound"));
  }
  return anchor->is_string() && member_is(installation, "origin", "reset") &&
         !member_is(installation, "state", "current_unbound") &&
         json::decode_base64url_exact(anchor->as_string(), 32).has_value();
}

}  // namespace

// Runs several passes and returns the first violation, so their order decides which sentence a
// caller sees. The first pass also establishes text ids, known states and one current record per
// device, which the later passes build on.
Result<void> validate_installation_records(const JsonValue& record) {
  const JsonObject& installations = *TRY(journal_installation_records(record));
  const JsonObject& keys = *TRY(journal_object_member(record, "key_records"));

  std::unordered_set<std::string_view> current_devices;
  TombstoneScan scan{record, installations, keys, {}};
  for (const json::JsonMember& entry : installations) {
    const JsonValue& installation = entry.value;
    const std::string_view device = TRY(journal_text_member(installation, "device_id"));
    // The value is not used, but the check matters: without it, two records lacking the id would
    // compare as equal in the lookups below.
    TRY(journal_text_member(installation, "installation_id"));
    if (!is_valid_receipt_anchor(installation)) {
      return violation("invalid registration receipt anchor");
    }
    const std::string_view state = TRY(journal_text_member(installation, "state"));
    // Both current states share one set, so a bound and an unbound record for the same device
    // conflict as well.
    if (state == "current_unbound" || state == "current_bound") {
      if (!current_devices.insert(device).second) {
        return violation("multiple current installations for device");
      }
    } else if (state == "retired") {
      // The check searches the whole map, so a tombstone may come before or after its replacement.
      TRY(check_tombstone(scan, device, installation));
    } else {
      return violation("unknown installation state");
    }
  }

  // Covers retired resets too, and current ones that no tombstone refers to, which check_tombstone
  // does not reach.
  for (const json::JsonMember& entry : installations) {
    if (!member_is(entry.value, "origin", "reset")) continue;
    const std::string digest = TRY(compute_installation_lineage_digest(entry.value));
    if (!is_text(entry.value.find("installation_lineage_digest"), digest)) {
      return violation("installation lineage digest mismatch");
    }
  }

  for (const json::JsonMember& entry : installations) {
    if (member_is(entry.value, "state", "current_bound") &&
        !has_current_key_or_reset_intent(keys, entry.value)) {
      return violation("bound installation lacks current key or reset intent");
    }
  }

  // The reverse of check_tombstone: an unbound reset must still have its tombstone, while a bound
  // one may have lost it. Comparing ids is enough, because the first pass proved that a device's
  // tombstone links fully to its one current record.
  for (const json::JsonMember& entry : installations) {
    const JsonValue& unbound = entry.value;
    if (!member_is(unbound, "state", "current_unbound") || !member_is(unbound, "origin", "reset")) {
      continue;
    }
    bool has_predecessor = false;
    for (const json::JsonMember& other : installations) {
      if (member_is(other.value, "state", "retired") &&
          members_equal(other.value, "device_id", unbound, "device_id") &&
          members_equal(other.value, "installation_id", unbound,
                        "lineage_predecessor_installation_id")) {
        has_predecessor = true;
        break;
      }
    }
    if (!has_predecessor)
      return violation("unbound reset installation lacks predecessor tombstone");
  }

  const JsonObject& deliveries = *TRY(journal_object_member(record, "delivery_records"));
  for (const json::JsonMember& entry : deliveries) {
    const JsonValue& delivery = entry.value;
    const JsonValue* installation = nullptr;
    for (const json::JsonMember& candidate : installations) {
      if (is_current_installation(candidate.value) &&
          members_equal(candidate.value, "device_id", delivery, "device_id") &&
          members_equal(candidate.value, "installation_id", delivery, "installation_id")) {
        installation = &candidate.value;
        break;
      }
    }
    // A delivery that belongs to no current installation, such as one left by a retired
    // installation, gets the same sentence as a mode below the floor. The floor works one way: a
    // "legacy_plaintext" minimum still accepts an "envelope_enforced" delivery.
    if (installation == nullptr ||
        (member_is(*installation, "minimum_delivery_mode", "envelope_enforced") &&
         !member_is(delivery, "delivery_mode", "envelope_enforced"))) {
      return violation("delivery mode violates installation secrecy floor");
    }
  }
  return ok();
}

}  // namespace semantics

}  // namespace tessaryn::journal
