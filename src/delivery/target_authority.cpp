/*
 * Decides whether one scope's delivery state may change and, if so, carries the change into the
 * journal and the material store. The main entry checks the transition's own shape, plans its
 * material, compares the digest of the current records with the one the caller expects, and then
 * applies the rules that depend on the stored state. Material is written before the journal
 * commit, and afterwards the records are read back and unanchored material is pruned. A transition
 * the journal already holds returns early without a commit. One gathering step feeds both the
 * collected authority document and its digest.
 */
#include "delivery/target_authority.h"

#include <array>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "delivery/delivery_codes.h"
#include "delivery/floor_records.h"
#include "delivery/scope_keys.h"
#include "delivery/target_material_container.h"
#include "journal/journal_commits.h"
#include "json/canonical.h"

namespace tessaryn::delivery {

namespace {

using ipc::DeliveryOperation;
using json::JsonObject;
using json::JsonValue;

auto mismatch() { return fail(std::string(codes::kAuthorityMismatch)); }

// Members are compared pairwise by position, which relies on both objects iterating in the same
// name order. The size test comes first so that `b` cannot run past its end. A null pointer or a
// value that is no object is unequal, even to an empty object.
bool equal_objects(const JsonValue* stored, const JsonObject& wanted) {
  const JsonObject* object = stored != nullptr ? stored->if_object() : nullptr;
  if (object == nullptr || object->size() != wanted.size()) return false;
  for (auto a = object->begin(), b = wanted.begin(); a != object->end(); ++a, ++b) {
    if (a->name != b->name || !json::json_values_equal(a->value, b->value)) return false;
  }
  return true;
}

// The view refers to the value's own text and must not outlive it.
std::optional<std::string_view> text_of(const JsonValue* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// A text member of a JSON object or value; nothing when it is missing or no text.
template <class Json>
std::optional<std::string_view> text_member(const Json& value, std::string_view name) {
  return text_of(value.find(name));
}

// A member holding an RFC 3339 text, as an instant.
template <class Json>
std::optional<DateTime> time_member(const Json& value, std::string_view name) {
  const auto text = text_member(value, name);
  if (!text) return std::nullopt;
  auto parsed = parse_rfc3339(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// A scope-keyed entry of the record; an absent record or map, or a map that
// is no object, holds nothing.
const JsonValue* stored_entry(const JsonValue& document, std::string_view map,
                              std::string_view key) {
  const JsonValue* record = document.find("journal_record");
  const JsonValue* section = record != nullptr ? record->find(map) : nullptr;
  return section != nullptr && section->is_object() ? section->find(key) : nullptr;
}

// What a transition for one operation has to carry: the state in its anchor, the mode in its
// delivery record, whether a staged bundle is present, and the minimum mode.
struct OperationShape {
  std::string_view authority_state;
  std::string_view delivery_mode;
  bool staged_bundle;
  std::string_view minimum_delivery_mode;
};

// Enforced, repackaged and refreshed share one shape, so the shape alone cannot tell them apart;
// check_target_authority_transition does that from the stored state and the material. An operation
// not listed gives nothing, which the caller turns into a mismatch.
std::optional<OperationShape> shape_of(DeliveryOperation operation) {
  switch (operation) {
    case DeliveryOperation::prepared:
      return OperationShape{"prepared", "envelope_prepared", true, "legacy_plaintext"};
    case DeliveryOperation::enforced:
    case DeliveryOperation::repackaged:
    case DeliveryOperation::refreshed:
      return OperationShape{"enforced", "envelope_enforced", false, "envelope_enforced"};
    case DeliveryOperation::rolled_back:
      return OperationShape{"rolled_back", "legacy_plaintext", false, "legacy_plaintext"};
    case DeliveryOperation::recovered:
      return OperationShape{"recovered", "legacy_plaintext", false, "legacy_plaintext"};
    default:
      return std::nullopt;
  }
}

// Looks at the transition alone and not at the journal. A missing state or mode text fails like a
// wrong one.
Result<void> check_operation_shape(DeliveryOperation operation,
                                   const TargetDeliveryTransition& transition) {
  const auto shape = shape_of(operation);
  const auto state = text_member(transition.credential_target_delivery_anchor, "authority_state");
  const auto mode = text_member(transition.delivery_record, "delivery_mode");
  if (!shape || !state || !mode || *state != shape->authority_state ||
      *mode != shape->delivery_mode ||
      transition.staged_bundle.has_value() != shape->staged_bundle ||
      transition.minimum_delivery_mode != shape->minimum_delivery_mode) {
    return mismatch();
  }
  return ok();
}

// The material digest the transition names once its material rule holds
// (step 3); nothing for no material. The container bytes of a new envelope
// come back for the store.
struct MaterialPlan {
  std::optional<std::string> digest;
  // Set for a new envelope only. A digest without a container means material that must already be
  // in the store, and neither one means the transition has no material.
  std::optional<std::string> container;
};

// May write the material digest into the transition's anchor, so it has to run before any
// comparison of that anchor with the journal.
Result<MaterialPlan> plan_material(const JsonValue& document, TargetDeliveryTransition& transition,
                                   const TargetMaterialChange& material) {
  JsonObject& anchor = transition.credential_target_delivery_anchor;
  if (const auto* fresh = std::get_if<NewEnvelope>(&material)) {
    const std::string envelope_digest = TRY(target_authority_digest(fresh->envelope));
    // The comparison is between optionals, so a missing digest member differs from the computed
    // one and fails.
    if (text_member(transition.credential_target_envelope_floor, "envelope_digest") !=
            std::optional<std::string_view>(envelope_digest) ||
        text_member(anchor, "credential_target_envelope_digest") !=
            std::optional<std::string_view>(envelope_digest)) {
      return mismatch();
    }
    std::string container =
        TRY(build_target_material_container(transition.scope_key, fresh->envelope));
    // This digest covers the container bytes, unlike envelope_digest above, which covers the
    // envelope's canonical JSON. It replaces any value the caller had put in the anchor.
    std::string digest = json::sha256_base64url(container);
    anchor.insert_or_assign("target_material_digest", JsonValue(digest));
    return MaterialPlan{std::move(digest), std::move(container)};
  }
  if (std::holds_alternative<KeepStored>(material)) {
    const JsonValue* stored =
        stored_entry(document, "credential_target_delivery_anchors", transition.scope_key);
    const auto digest =
        stored != nullptr ? text_member(*stored, "target_material_digest") : std::nullopt;
    // Testing `digest` first matters: if stored and new anchor both lacked the member, the two
    // empty optionals would compare equal.
    if (!digest || text_member(anchor, "target_material_digest") != digest) return mismatch();
    return MaterialPlan{std::string(*digest), std::nullopt};
  }
  // With no material the anchor must not name a digest, or the journal would refer to material
  // this transition does not account for.
  if (anchor.contains("target_material_digest")) return mismatch();
  return MaterialPlan{};
}

std::string_view outcome_code(journal::JournalCommitOutcome outcome) {
  return journal::outcome_code_text(outcome);
}

}  // namespace

namespace {

// What the source authority document of a scope is made of, in the order of
// its members' names.
struct SourceAuthorityParts {
  // The pointers, including those inside the scoped lists, refer into the gathered document, so
  // the parts must be used before that document changes. A null pointer means the record has no
  // such entry.
  const JsonValue* bundle_floor = nullptr;
  const JsonValue* delivery_anchor = nullptr;
  const JsonValue* delivery_record = nullptr;
  const JsonValue* envelope_floor = nullptr;
  const JsonValue* freshness_completion = nullptr;
  std::vector<ScopedRecord> installation;
  std::vector<ScopedRecord> keys;
  const JsonValue* profile_keyset_floor = nullptr;
  std::vector<ScopedRecord> staged_bundles;
};

Result<SourceAuthorityParts> gather_source_authority(const JsonValue& document,
                                                     std::string_view scope_key) {
  const JsonValue* record_value = document.find("journal_record");
  if (record_value == nullptr || !record_value->is_object()) return mismatch();
  const JsonValue& record = *record_value;

  // The scope filter is taken from the stored envelope floor, else from the stored delivery
  // anchor, else from the parsed key. The parsed key offers just the three identifiers that the
  // key text contains.
  const JsonValue* filter = nullptr;
  if (const JsonValue* floors = record.find("credential_target_envelope_floors")) {
    if (!floors->is_object()) return mismatch();
    filter = floors->find(scope_key);
  }
  // Parsed even when a stored floor already serves as the filter, so a malformed scope key fails
  // in either case.
  const JsonValue parsed = TRY(parse_target_scope_key(scope_key));
  if (filter == nullptr) {
    const JsonValue* anchors = record.find("credential_target_delivery_anchors");
    if (anchors != nullptr && anchors->is_object()) filter = anchors->find(scope_key);
  }
  if (filter == nullptr) filter = &parsed;

  SourceAuthorityParts parts;
  // This floor belongs to the whole record and not to one scope, so a change to it alters the
  // source digest of every scope.
  parts.profile_keyset_floor = record.find("profile_keyset_floor");
  parts.installation =
      TRY(collect_scoped_canonical_records(record, "installation_records", *filter));
  parts.keys = TRY(collect_scoped_canonical_records(record, "key_records", *filter));
  parts.staged_bundles = TRY(collect_scoped_canonical_records(record, "staged_bundles", *filter));
  // An absent section leaves its pointer null, while a section of the wrong type fails. That also
  // catches an anchors section that is no object, which the filter choice above passes over.
  for (const auto& [entry, map] :
       {std::pair{&parts.bundle_floor, "bundle_floors"},
        std::pair{&parts.delivery_record, "delivery_records"},
        std::pair{&parts.envelope_floor, "credential_target_envelope_floors"},
        std::pair{&parts.freshness_completion, "managed_online_freshness_completions"},
        std::pair{&parts.delivery_anchor, "credential_target_delivery_anchors"}}) {
    const JsonValue* section = record.find(map);
    if (section == nullptr) continue;
    if (!section->is_object()) return mismatch();
    *entry = section->find(scope_key);
  }
  return parts;
}

// The parts' members as (name, value or scoped list), in canonical order.
template <class Visit>
void visit_parts(const SourceAuthorityParts& parts, Visit&& visit) {
  // The names must stay in ascending order, because check_target_authority_records writes its text
  // in visiting order and canonical JSON sorts members. A new part belongs at its sorted place,
  // not at the end.
  visit("bundle_floor", parts.bundle_floor);
  visit("delivery_anchor", parts.delivery_anchor);
  visit("delivery_record", parts.delivery_record);
  visit("envelope_floor", parts.envelope_floor);
  visit("freshness_completion", parts.freshness_completion);
  visit("installation", &parts.installation);
  visit("keys", &parts.keys);
  visit("profile_keyset_floor", parts.profile_keyset_floor);
  visit("staged_bundles", &parts.staged_bundles);
}

}  // namespace

Result<JsonValue> collect_source_authority_document(const JsonValue& document,
                                                    std::string_view scope_key) {
  const SourceAuthorityParts parts = TRY(gather_source_authority(document, scope_key));
  JsonObject collected;
  visit_parts(parts, [&](std::string_view name, const auto* part) {
    // The branch is chosen at compile time by the type of the part. A missing single value is left
    // out, while a scoped list is present even when empty.
    if constexpr (std::is_same_v<std::decay_t<decltype(*part)>, JsonValue>) {
      if (part != nullptr) collected.insert_or_assign(name, json::clone_json_value(*part));
    } else {
      json::JsonArray copies;
      copies.reserve(part->size());
      for (const ScopedRecord& entry : *part)
        copies.push_back(json::clone_json_value(*entry.value));
      collected.insert_or_assign(name, JsonValue(std::move(copies)));
    }
  });
  return JsonValue(std::move(collected));
}

// Gives the digest that hashing the canonical form of collect_source_authority_document's result
// would give, so the two must be changed together.
Result<std::string> check_target_authority_records(const JsonValue& document,
                                                   std::string_view scope_key) {
  // The canonical text of the collected document, put together from the
  // canonical texts of its parts: the listings were already written once
  // to be ordered, and nothing is copied.
  const SourceAuthorityParts parts = TRY(gather_source_authority(document, scope_key));
  std::string text = "{";
  bool canonical = true;
  visit_parts(parts, [&](std::string_view name, const auto* part) {
    if constexpr (std::is_same_v<std::decay_t<decltype(*part)>, JsonValue>) {
      if (part == nullptr) return;
      auto member = json::canonical_json(*part);
      if (!member) {
        // The return ends this one visit and not the walk. Later parts are still appended, and the
        // flag makes the unfinished text be thrown away after the walk.
        canonical = false;
        return;
      }
      // A length above 1 means a member already follows the opening brace. Without a bundle floor,
      // for example, the text starts {"delivery_anchor": with no comma in front.
      if (text.size() > 1) text += ',';
      text += fmt::format("\"{}\":", name);
      text += *member;
    } else {
      if (text.size() > 1) text += ',';
      text += fmt::format("\"{}\":[", name);
      for (std::size_t i = 0; i < part->size(); ++i) {
        const ScopedRecord& entry = (*part)[i];
        if (!entry.canonical) {
          canonical = false;
          return;
        }
        if (i > 0) text += ',';
        text += *entry.canonical;
      }
      text += ']';
    }
  });
  if (!canonical) return mismatch();
  text += '}';
  return json::sha256_base64url(text);
}

// Succeeds when the journal already equals the transition's outcome for this scope. It serves to
// detect a repeated request before the commit, to confirm the result after it, and, with two
// values put back, to judge a renewed prepare.
Result<void> journal_holds_target_transition(const JsonValue& document,
                                             const TargetDeliveryTransition& transition) {
  const JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return mismatch();
  const JsonValue* keyset_floor = record->find("profile_keyset_floor");
  if (keyset_floor == nullptr ||
      !json::json_values_equal(*keyset_floor, transition.profile_keyset_floor)) {
    return mismatch();
  }
  const std::array<std::pair<std::string_view, const JsonObject*>, 5> entries = {{
      {"bundle_floors", &transition.bundle_floor},
      {"delivery_records", &transition.delivery_record},
      {"credential_target_envelope_floors", &transition.credential_target_envelope_floor},
      {"managed_online_freshness_completions", &transition.managed_online_freshness_completion},
      {"credential_target_delivery_anchors", &transition.credential_target_delivery_anchor},
  }};
  for (const auto& [map, wanted] : entries) {
    const JsonValue* section = record->find(map);
    if (section == nullptr || !section->is_object()) return mismatch();
    if (!equal_objects(section->find(transition.scope_key), *wanted)) return mismatch();
  }
  // The transition's own envelope floor is the scope filter for both listings below.
  const JsonValue filter(JsonObject(transition.credential_target_envelope_floor));
  const auto installations =
      TRY(collect_scoped_section_records(*record, "installation_records", filter));
  // Exactly one installation record may match the scope; none or several count as not holding the
  // transition.
  if (installations.size() != 1 ||
      text_member(*installations[0], "minimum_delivery_mode") !=
          std::optional<std::string_view>(transition.minimum_delivery_mode)) {
    return mismatch();
  }
  const auto staged = TRY(collect_scoped_section_records(*record, "staged_bundles", filter));
  // A transition without a staged bundle requires that none is left in the scope, so a leftover
  // from an earlier prepare makes this fail.
  if (!transition.staged_bundle) {
    if (!staged.empty()) return mismatch();
  } else if (staged.size() != 1 || !equal_objects(staged[0], *transition.staged_bundle)) {
    return mismatch();
  }
  return ok();
}

// The commit time must lie in the last fifteen minutes before the stored receipt expires, start
// included and end excluded. With expiry at 12:15:00, a rollback at 12:00:00 or 12:14:59 qualifies
// and one at 12:15:00 does not. A missing or unreadable time gives false.
bool rollback_within_prepare_window(const TargetDeliveryTransition& transition,
                                    const JsonValue& stored_anchor) {
  const auto expires = time_member(stored_anchor, "prepare_receipt_expires_at");
  const auto committed =
      time_member(transition.credential_target_delivery_anchor, "rollback_committed_at");
  if (!expires || !committed) return false;
  const auto window_start = subtract_fifteen_minutes(*expires);
  return window_start && *window_start <= *committed && *committed < *expires;
}

// Allows a prepare on top of a stored prepare when nothing but the freshness completion and the
// acceptance time has moved. The times are checked first; then the stored completion and
// acceptance time are put into a copy, which the journal must already hold in full.
Result<void> check_prepared_refresh(const JsonValue& document,
                                    const TargetDeliveryTransition& transition) {
  const JsonValue* anchor =
      stored_entry(document, "credential_target_delivery_anchors", transition.scope_key);
  const JsonValue* completion =
      stored_entry(document, "managed_online_freshness_completions", transition.scope_key);
  if (anchor == nullptr || completion == nullptr) return mismatch();
  const JsonObject& next_completion = transition.managed_online_freshness_completion;
  // The renewed completion must name the same installation and bundle as the stored one. A member
  // absent from both sides counts as equal. The request and proof members are left out since a new
  // request changes them.
  for (const std::string_view name :
       {"schema_version", "account_device_binding_id", "installation_lineage_id", "device_id",
        "installation_id", "bundle_id", "bundle_revision", "bundle_digest"}) {
    const JsonValue* a = next_completion.find(name);
    const JsonValue* b = completion->find(name);
    if ((a == nullptr) != (b == nullptr) || (a != nullptr && !json::json_values_equal(*a, *b)))
      return mismatch();
  }
  const auto issued = time_member(next_completion, "freshness_proof_issued_at");
  const auto completed = time_member(next_completion, "completed_at");
  if (!issued || !completed) return mismatch();
  const DateTime expires = TRY(read_authority_timestamp(*anchor, "prepare_receipt_expires_at"));
  const DateTime stored_issued =
      TRY(read_authority_timestamp(*completion, "freshness_proof_issued_at"));
  // Times may repeat but not go back. If the stored proof was issued at 12:03 and the receipt
  // expires at 12:15, a new issue time of 12:03 or 12:05 passes here and 12:02 fails.
  if (*issued < stored_issued) return mismatch();
  const DateTime stored_completed = TRY(read_authority_timestamp(*completion, "completed_at"));
  if (*completed < stored_completed) return mismatch();
  const DateTime stored_accepted = TRY(read_authority_timestamp(*anchor, "accepted_at"));
  if (*completed < stored_accepted) return mismatch();
  const JsonValue next_anchor(JsonObject(transition.credential_target_delivery_anchor));
  if (TRY(read_authority_timestamp(next_anchor, "accepted_at")) != *completed) return mismatch();
  // The expiry comes from the stored anchor, and the final comparison requires the new anchor to
  // carry the same one, so repeated prepares cannot extend the receipt.
  if (!(*issued < expires) || !(*completed < expires)) return mismatch();

  if (!transition.staged_bundle_key || !transition.staged_bundle) return mismatch();
  // The equal bundle must sit under the very key the transition names; an equal bundle under
  // another key does not count.
  const JsonValue* staged =
      TRY(find_journal_section_entry(document, "staged_bundles", *transition.staged_bundle_key));
  if (!equal_objects(staged, *transition.staged_bundle)) return mismatch();

  TargetDeliveryTransition renewed = transition;
  if (!completion->is_object()) return mismatch();
  renewed.managed_online_freshness_completion = completion->as_object();
  // The acceptance time was read from this anchor above, so the text is present. The stored text
  // is copied instead of being formatted from the parsed time, because the comparison is between
  // JSON values.
  const JsonValue* stored_accepted_text = anchor->find("accepted_at");
  renewed.credential_target_delivery_anchor.insert_or_assign(
      "accepted_at", stored_accepted_text != nullptr ? json::clone_json_value(*stored_accepted_text)
                                                     : JsonValue());
  return journal_holds_target_transition(document, renewed);
}

Result<void> check_target_authority_transition(const JsonValue& document,
                                               DeliveryOperation operation,
                                               const TargetDeliveryTransition& transition,
                                               const TargetMaterialChange& material) {
  const std::string& key = transition.scope_key;
  const JsonValue* anchor = stored_entry(document, "credential_target_delivery_anchors", key);
  const JsonValue* floor = stored_entry(document, "credential_target_envelope_floors", key);
  const JsonValue* bundle_floor = stored_entry(document, "bundle_floors", key);
  const JsonValue* completion = stored_entry(document, "managed_online_freshness_completions", key);
  // Empty when there is no anchor or its state is no text. A state therefore implies a non-null
  // anchor, which the rollback and recovery cases rely on when they dereference it.
  const auto state = anchor != nullptr ? text_member(*anchor, "authority_state") : std::nullopt;
  const bool fresh = std::holds_alternative<NewEnvelope>(material);
  const bool keep = std::holds_alternative<KeepStored>(material);
  const bool none = std::holds_alternative<NoMaterial>(material);
  const auto holds = [](bool rule) { return rule ? ok() : mismatch(); };

  switch (operation) {
    case DeliveryOperation::prepared: {
      if (!fresh) return mismatch();
      // A scope with no stored state, or one that was rolled back or recovered, can start a new
      // prepare. From prepared only a refresh is possible, and from enforced none.
      if (!state || *state == "rolled_back" || *state == "recovered") return ok();
      if (*state != "prepared") return mismatch();
      if (!check_prepared_refresh(document, transition)) return mismatch();
      return ok();
    }
    case DeliveryOperation::enforced: {
      if (none || state != std::optional<std::string_view>("prepared") || floor == nullptr)
        return mismatch();
      auto stored_floor = parse_target_envelope_floor(*floor);
      auto next_floor = parse_target_envelope_floor(
          JsonValue(JsonObject(transition.credential_target_envelope_floor)));
      if (!stored_floor || !next_floor) return mismatch();
      // The floor comparison fixes which material is acceptable: the same envelope again requires
      // the stored material, a newer envelope requires a new one. A conflicting or replayed floor
      // makes the comparison fail and ends as a mismatch.
      auto same = compare_target_envelope_floor(&*stored_floor, *next_floor);
      if (!same) return mismatch();
      return holds(*same ? keep : fresh);
    }
    case DeliveryOperation::repackaged:
      // The envelope floor and its material stay as stored, while no rule here holds the bundle
      // floor to its stored value.
      return holds(keep && state == std::optional<std::string_view>("enforced") &&
                   equal_objects(floor, transition.credential_target_envelope_floor));
    case DeliveryOperation::refreshed:
      // The counterpart of repackaged: a new envelope is required and the floor must differ from
      // the stored one. A missing stored floor is accepted.
      return holds(
          fresh && state == std::optional<std::string_view>("enforced") &&
          (floor == nullptr || !equal_objects(floor, transition.credential_target_envelope_floor)));
    case DeliveryOperation::rolled_back:
      // The conditions run left to right, so the anchor is dereferenced only after the state has
      // shown that it exists. Floors and completion must be unchanged, which leaves a rollback no
      // room to bring in a new bundle.
      return holds(none && state == std::optional<std::string_view>("prepared") &&
                   equal_objects(floor, transition.credential_target_envelope_floor) &&
                   equal_objects(bundle_floor, transition.bundle_floor) &&
                   equal_objects(completion, transition.managed_online_freshness_completion) &&
                   rollback_within_prepare_window(transition, *anchor));
    case DeliveryOperation::recovered: {
      if (!none || state != std::optional<std::string_view>("prepared") ||
          !equal_objects(floor, transition.credential_target_envelope_floor)) {
        return mismatch();
      }
      const auto expires = time_member(*anchor, "prepare_receipt_expires_at");
      const auto issued =
          time_member(transition.managed_online_freshness_completion, "freshness_proof_issued_at");
      // Recovery starts where rollback ends: the proof must be issued at or after the receipt's
      // expiry. With expiry at 12:15:00, a proof issued at 12:15:00 qualifies and one from
      // 12:14:59 does not. The stored bundle floor is not compared, unlike for a rollback.
      return holds(expires && issued && *expires <= *issued);
    }
    default:
      return mismatch();
  }
}

// Changes `transition` when the material is a new envelope, since planning writes the digest into
// its anchor. The result holds the source digest before and after, which are equal if nothing had
// to be committed.
Result<TargetAuthorityTransitionResult> check_managed_target_authority(
    journal::ProtectedJournal& journal, journal::TargetMaterialStore& store,
    DeliveryOperation operation, std::string_view expected_source_authority_digest,
    TargetDeliveryTransition& transition, const TargetMaterialChange& material,
    const journal::Clock& clock) {
  if (journal.failed()) return fail(std::string(codes::kStateUnavailable));
  TRY(check_operation_shape(operation, transition));
  const JsonValue& document = journal.current_document();
  MaterialPlan plan = TRY(plan_material(document, transition, material));

  // The caller's digest stands for the state it decided on. If any gathered part has changed
  // since, the digests differ and nothing is written.
  const std::string previous = TRY(check_target_authority_records(document, transition.scope_key));
  if (previous != expected_source_authority_digest)
    return fail(std::string(codes::kSourceAuthorityMismatch));

  // A repeat of a transition the journal already holds succeeds without a commit, provided its
  // material still verifies. The digest test above comes first, so such a repeat must carry the
  // digest of the current state and not the one from before the first commit.
  if (journal_holds_target_transition(document, transition)) {
    if (plan.digest) {
      TRY(verify_stored_target_material(
          store, *plan.digest, transition.scope_key,
          JsonValue(JsonObject(transition.credential_target_envelope_floor))));
    }
    return TargetAuthorityTransitionResult{previous, previous, journal.sequence(), operation};
  }

  TRY(check_target_authority_transition(document, operation, transition, material));

  const JsonValue envelope_floor(JsonObject(transition.credential_target_envelope_floor));
  if (plan.container) {
    // The material goes into the store before the commit, so the journal does not come to anchor a
    // digest whose material was not written. If the commit then fails, the material is merely
    // unanchored and can be pruned.
    const std::string written = TRY(store.write_target_material(*plan.container));
    if (written != *plan.digest) return fail(std::string(codes::kMaterialUnavailable));
  } else if (plan.digest) {
    // Kept material is verified before the commit, so a transition that depends on missing or
    // damaged material leaves the journal as it was.
    TRY(verify_stored_target_material(store, *plan.digest, transition.scope_key, envelope_floor));
  }

  const journal::JournalCommitOutcome outcome = journal::commit_credential_target_delivery(
      journal, clock, transition, transition.scope_key, transition.staged_bundle_key);
  // Fetched again after the commit, because the checks below have to judge the new state.
  const JsonValue& current = journal.current_document();
  if (outcome != journal::JournalCommitOutcome::kCommitted) {
    // A failed journal may hold on disk what it does not hold in memory: a
    // slot write that failed after its rename left the new record, which
    // anchors the new material. The prune at the next start, which a failed
    // journal needs anyway, judges by the record on disk.
    if (!journal.failed()) {
      // Removes the material written above when no anchor names it. The outcome of the prune is
      // ignored so that the caller gets the commit's own code.
      const MaterialDigests anchored = TRY(collect_anchored_material_digests(current));
      (void)store.retain_target_materials(anchored);
    }
    return fail(std::string(outcome_code(outcome)));
  }
  // From here on a failure is reported although the commit has taken place. A caller that tries
  // again needs the new source digest and then reaches the early return above.
  TRY(journal_holds_target_transition(current, transition));
  std::string next = TRY(check_target_authority_records(current, transition.scope_key));
  // The set covers the anchors of all scopes, not just this one, so pruning for one target keeps
  // the material of the others. Pruning earlier would have gone by the old anchors and could have
  // dropped the new material.
  const MaterialDigests anchored = TRY(collect_anchored_material_digests(current));
  if (auto retained = store.retain_target_materials(anchored); !retained)
    return fail(std::string(journal::kTargetMaterialUnavailable));
  if (plan.digest) {
    // Repeated after the prune to confirm that the material this transition anchors is still in
    // the store and matches its envelope floor.
    TRY(verify_stored_target_material(store, *plan.digest, transition.scope_key, envelope_floor));
  }
  return TargetAuthorityTransitionResult{previous, std::move(next), journal.sequence(), operation};
}

}  // namespace tessaryn::delivery
