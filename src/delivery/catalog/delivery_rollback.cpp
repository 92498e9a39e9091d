/*
 * Turns a signed rollback receipt into one replacement of the journal record, or recognises it as
 * one already applied and answers without writing. The journal document is cloned once, and the
 * checks work on pointers into that clone. Facts read early from the receipt and keyset feed the
 * repeat check, are compared again with the verified keyset, and end up in the stored record,
 * where a later repeat finds them. The replacement is built only after the field comparisons and
 * the signature verification have passed.
 */
#include "delivery/catalog/delivery_rollback.h"

#include <array>

#include "admission/profile_trust.h"
#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/member_credentials.h"
#include "delivery/catalog/shared_checks.h"
#include "delivery/scope_keys.h"
#include "journal/journal_commits.h"

namespace tessaryn::delivery::catalog {

namespace {

// context_text needs a branch for each of these names, because its last return answers with the
// installation id for whatever name it does not know.
constexpr std::array<std::string_view, 4> kScopeMembers = {
    "account_device_binding_id", "installation_lineage_id", "device_id", "installation_id"};

// Read before any signature is verified, so on the committing path the version and digest count
// only once they have been compared with the verified keyset. The payload is borrowed, so the
// receipt it came from has to outlive this struct.
struct ReceiptFacts {
  const json::JsonValue* payload = nullptr;
  std::string receipt_digest;
  std::string keyset_digest;
  std::uint64_t keyset_version = 0;
};

std::string_view context_text(const ManagedDeliveryJournalContext& context,
                              std::string_view member) {
  if (member == "account_device_binding_id") return context.account_device_binding_id;
  if (member == "installation_lineage_id") return context.installation_lineage_id;
  if (member == "device_id") return context.device_id;
  return context.installation_id;
}

// A member missing on both sides counts as unequal, so a stored record without a field cannot
// match a receipt that lacks it too.
bool members_equal(const json::JsonValue& a, std::string_view a_name, const json::JsonValue& b,
                   std::string_view b_name) {
  const json::JsonValue* x = a.find(a_name);
  const json::JsonValue* y = b.find(b_name);
  return x != nullptr && y != nullptr && *x == *y;
}

json::JsonValue rollback_answer(std::string_view transition_id) {
  json::JsonObject answer;
  answer.insert_or_assign("kind", json::JsonValue("managed_delivery_operation"));
  answer.insert_or_assign("operation", json::JsonValue("rollback"));
  answer.insert_or_assign("transition_id", json::JsonValue(transition_id));
  answer.insert_or_assign("delivery_mode", json::JsonValue("legacy_plaintext"));
  return json::JsonValue(std::move(answer));
}

Result<void> check_rollback_already_recorded(const ManagedDeliveryJournalContext& context,
                                             const ReceiptFacts& facts) {
  // The rollback commit drops the staged bundle in the same replacement that writes the legacy
  // record. A bundle still staged beside such a record is therefore inconsistent state and not a
  // mismatch of the receipt.
  if (context.minimum_delivery_mode != "legacy_plaintext" ||
      context.stored_staged_bundle != nullptr)
    return code_error(kStateUnavailable);
  const json::JsonValue* record = context.stored_delivery_record;
  const json::JsonValue& payload = *facts.payload;
  if (record == nullptr) return code_error(kTransitionInvalid);
  for (std::string_view member : kScopeMembers) {
    if (!text_member_is(payload, member, context_text(context, member)))
      return code_error(kTransitionInvalid);
  }
  const auto version = unsigned_member(*record, "rollback_profile_keyset_version");
  // These name pairs mirror the ones build_rollback_delivery_record writes; renaming one there
  // without changing it here would make a genuine repeat look like a different receipt.
  if (!members_equal(payload, "transition_id", *record, "rollback_transition_id") ||
      !members_equal(payload, "abandoned_bundle_id", *record, "rollback_abandoned_bundle_id") ||
      !members_equal(payload, "abandoned_bundle_digest", *record,
                     "rollback_abandoned_bundle_digest") ||
      !members_equal(payload, "committed_at", *record, "rollback_committed_at") ||
      !text_member_is(*record, "rollback_receipt_digest", facts.receipt_digest) ||
      version != facts.keyset_version ||
      !text_member_is(*record, "rollback_profile_keyset_digest", facts.keyset_digest))
    return code_error(kTransitionInvalid);

  // The keyset floor may have moved on since, but never to another keyset of
  // the receipt's version.
  const json::JsonValue* floor = present_keyset_floor(context.profile_keyset_floor);
  if (floor == nullptr) return code_error(kStateUnavailable);
  const auto floor_version = unsigned_member(*floor, "keyset_version");
  const auto floor_digest = text_member(*floor, "profile_keyset_digest");
  if (!floor_version || !floor_digest) return code_error(kStateUnavailable);
  // With a receipt keyset of version 7, a floor at 8 passes whatever its digest, a floor at 7
  // passes only with the same digest, and a floor at 6 is refused because it lies behind the
  // keyset the rollback was committed under.
  if (*floor_version > facts.keyset_version ||
      (*floor_version == facts.keyset_version && *floor_digest == facts.keyset_digest))
    return ok();
  return code_error(kStateUnavailable);
}

Result<void> check_rollback_against_journal(const ManagedDeliveryJournalContext& context,
                                            const json::JsonValue& prepared,
                                            const json::JsonValue& staged,
                                            const json::JsonValue& payload) {
  for (std::string_view member : kScopeMembers) {
    const std::string_view expected = context_text(context, member);
    if (!text_member_is(payload, member, expected) || !text_member_is(prepared, member, expected) ||
        !text_member_is(staged, member, expected))
      return code_error(kTransitionInvalid);
  }
  const auto transition = text_member(payload, "transition_id");
  const json::JsonValue* prepared_digest = prepared.find("prepare_receipt_digest");
  const json::JsonValue* staged_digest = staged.find("prepare_receipt_digest");
  // Unlike members_equal, absence on both sides passes here; a digest on just one side, or two
  // that differ, is refused.
  const bool digests_equal = (prepared_digest == nullptr && staged_digest == nullptr) ||
                             (prepared_digest != nullptr && staged_digest != nullptr &&
                              *prepared_digest == *staged_digest);
  const auto staged_bundle_id = text_member(staged, "bundle_id");
  const auto staged_payload_digest = text_member(staged, "bundle_payload_digest");
  if (!transition || !text_member_is(prepared, "transition_id", *transition) ||
      !text_member_is(staged, "transition_id", *transition) || !digests_equal ||
      !staged_bundle_id || !text_member_is(payload, "abandoned_bundle_id", *staged_bundle_id) ||
      !staged_payload_digest ||
      !text_member_is(payload, "abandoned_bundle_digest", *staged_payload_digest))
    return code_error(kTransitionInvalid);
  return ok();
}

// The scope members go in under their plain names so that find_scope_record can find the record
// again and confirm its binding and lineage. The receipt's own fields take a rollback_ prefix,
// which keeps the abandoned transition apart from a live transition_id.
Result<json::JsonValue> build_rollback_delivery_record(const ManagedDeliveryJournalContext& context,
                                                       const ReceiptFacts& facts) {
  json::JsonObject record;
  for (std::string_view member : kScopeMembers)
    record.insert_or_assign(member, json::JsonValue(context_text(context, member)));
  record.insert_or_assign("delivery_mode", json::JsonValue("legacy_plaintext"));
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCopied = {{
      {"transition_id", "rollback_transition_id"},
      {"abandoned_bundle_id", "rollback_abandoned_bundle_id"},
      {"abandoned_bundle_digest", "rollback_abandoned_bundle_digest"},
      {"committed_at", "rollback_committed_at"},
  }};
  for (const auto& [from, to] : kCopied) {
    const auto text = text_member(*facts.payload, from);
    if (!text) return code_error(kTransitionInvalid);
    record.insert_or_assign(to, json::JsonValue(*text));
  }
  record.insert_or_assign("rollback_receipt_digest", json::JsonValue(facts.receipt_digest));
  record.insert_or_assign("rollback_profile_keyset_version",
                          json::JsonValue::from_u64(facts.keyset_version));
  record.insert_or_assign("rollback_profile_keyset_digest", json::JsonValue(facts.keyset_digest));
  return json::JsonValue(std::move(record));
}

}  // namespace

Result<std::uint64_t> read_keyset_version(const json::JsonValue& profile_keyset) {
  const json::JsonValue* transcript = profile_keyset.find("signed_transcript");
  const json::JsonValue* payload = transcript != nullptr ? transcript->find("payload") : nullptr;
  const auto version =
      payload != nullptr ? unsigned_member(*payload, "keyset_version") : std::nullopt;
  if (!version) return code_error(kProfileKeysetInvalid);
  return *version;
}

const json::JsonValue* prepared_delivery_record(const json::JsonValue* record) {
  return delivery_mode_of(record) == "envelope_prepared" ? record : nullptr;
}

// A floor whose state is anything but "present" yields null just like a missing one, so callers
// need a single test.
const json::JsonValue* present_keyset_floor(const json::JsonValue* floor) {
  return floor != nullptr && floor->is_object() && text_member_is(*floor, "state", "present")
             ? floor
             : nullptr;
}

// The single write is the commit near the end, so each earlier return leaves the journal as it
// was. A retry after a lost answer lands in the legacy branch and gets the same answer again.
Result<json::JsonValue> finalize_managed_delivery_rollback(const ManagedBundleVerifier& verifier,
                                                           journal::ProtectedJournal& journal,
                                                           const json::JsonValue& profile_keyset,
                                                           const json::JsonValue& rollback_receipt,
                                                           const DateTime& now,
                                                           const journal::Clock& clock) {
  if (journal.failed()) return code_error(kStateUnavailable);
  if (!verifier.receipt.is_valid(rollback_receipt)) return code_error(kTransitionInvalid);
  // The context points into this clone, so it has to stay unmodified until the new delivery record
  // is built; the record meant for the commit is cloned separately because it is moved away.
  const json::JsonValue document = json::clone_json_value(journal.current_document());
  const json::JsonValue* current = document.find("journal_record");
  if (current == nullptr || !current->is_object()) return code_error(kStateUnavailable);
  json::JsonValue expected = json::clone_json_value(*current);
  const ManagedDeliveryJournalContext context =
      TRY(read_managed_delivery_journal_context(document));

  ReceiptFacts facts;
  facts.payload = TRY(signed_payload_of(rollback_receipt, kTransitionInvalid));
  const auto transition = text_member(*facts.payload, "transition_id");
  if (!transition) return code_error(kTransitionInvalid);
  facts.receipt_digest = TRY(canonical_digest_or(rollback_receipt, kTransitionInvalid));
  facts.keyset_digest = TRY(canonical_digest_or(profile_keyset, kProfileKeysetInvalid));
  facts.keyset_version = TRY(read_keyset_version(profile_keyset));

  // Tested ahead of the prepared state: after a rollback no prepared record or staged bundle is
  // left, so a repeat would otherwise be refused below.
  if (delivery_mode_of(context.stored_delivery_record) == "legacy_plaintext") {
    TRY(check_rollback_already_recorded(context, facts));
    return rollback_answer(*transition);
  }
  if (context.minimum_delivery_mode == "envelope_enforced") return code_error(kEnvelopeRequired);
  const json::JsonValue* prepared = prepared_delivery_record(context.stored_delivery_record);
  if (prepared == nullptr) return code_error(kTransitionInvalid);
  const json::JsonValue* staged = context.stored_staged_bundle;
  if (staged == nullptr) return code_error(kStateUnavailable);

  const DateTime committed_at =
      TRY(read_timestamp_member(*facts.payload, "committed_at", kTransitionInvalid));
  TRY(check_not_after_skew(committed_at, now, kTransitionInvalid));
  if (!staged->is_object()) return code_error(kStateUnavailable);
  const DateTime expires_at = TRY(read_timestamp_member(*staged, "expires_at", kStateUnavailable));
  // For a staged expiry of 12:00, commit times from 11:45 up to but not including 12:00 are
  // accepted, and now itself must be before 12:00. The subtraction may give no value, which is
  // refused too.
  auto window_start = subtract_fifteen_minutes(expires_at);
  if (!window_start || !(now < expires_at) || committed_at < *window_start ||
      !(committed_at < expires_at))
    return code_error(kTransitionInvalid);
  TRY(check_rollback_against_journal(context, *prepared, *staged, *facts.payload));

  // The keyset is verified as of now against the stored floor, whereas the receipt below is judged
  // at its commit time; the range test between them therefore asks whether this keyset was already
  // issued and not yet expired at that moment.
  admission::VerifiedKeyset keyset = TRY(admission::verify_profile_keyset(
      verifier.trust, profile_keyset, now, *context.profile_keyset_floor, std::nullopt));
  if (!keyset.payload.is_object()) return code_error(kProfileKeysetInvalid);
  const DateTime issued_at =
      TRY(read_timestamp_member(keyset.payload, "issued_at", kProfileKeysetInvalid));
  const DateTime keyset_expires =
      TRY(read_timestamp_member(keyset.payload, "expires_at", kProfileKeysetInvalid));
  if (committed_at < issued_at || !(committed_at < keyset_expires))
    return code_error(kProfileKeysetInvalid);
  TRY(admission::verify_keyset_signed_object(rollback_receipt, keyset.payload, committed_at,
                                             kTransitionInvalid));
  // Ties the early facts to the verified result, so the version and digest about to be stored are
  // those of the keyset that verified the receipt.
  if (unsigned_member(keyset.payload, "keyset_version") != facts.keyset_version ||
      !keyset.floor.is_object() ||
      !text_member_is(keyset.floor, "profile_keyset_digest", facts.keyset_digest))
    return code_error(kProfileKeysetInvalid);

  const std::string delivery_key = target_scope_key(context.account_device_binding_id,
                                                    context.device_id, context.installation_id);
  // The commit takes both the record as read and its replacement, so edits go to a copy and
  // expected keeps what was read.
  json::JsonValue next = json::clone_json_value(expected);
  json::JsonObject& record = next.as_object();
  record.insert_or_assign("profile_keyset_floor", std::move(keyset.floor));
  json::JsonValue* delivery_records = record.find("delivery_records");
  if (delivery_records == nullptr || !delivery_records->is_object())
    return code_error(kStateUnavailable);
  // Removal goes by the identifiers inside each entry, not by key. An older entry under another
  // key would otherwise remain, and find_scope_record would then report two records as a conflict.
  remove_scope_records(delivery_records->as_object(), context.account_device_binding_id,
                       context.device_id, context.installation_id);
  delivery_records->as_object().insert_or_assign(
      delivery_key, TRY(build_rollback_delivery_record(context, facts)));
  json::JsonValue* staged_bundles = record.find("staged_bundles");
  if (staged_bundles == nullptr || !staged_bundles->is_object())
    return code_error(kStateUnavailable);
  // Staged entries carry the transition in their key, so the plain scope key would miss them.
  remove_scope_records(staged_bundles->as_object(), context.account_device_binding_id,
                       context.device_id, context.installation_id);

  const std::string_view failure =
      journal::outcome_code_text(journal::commit_journal_record_replacement(
          journal, clock, std::move(expected), std::move(next)));
  if (!failure.empty()) return code_error(failure);
  return rollback_answer(*transition);
}

}  // namespace tessaryn::delivery::catalog
