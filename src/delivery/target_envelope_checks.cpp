/*
 * Checks the protected header of a target envelope against the resolved scope and the check time,
 * and builds the floor record that bundle ingest compares with the stored one.
 * check_credential_target_envelope settles bindings and use constraints first, then the time
 * periods, then the plan, which index_credential_target_plan turns into an index by target_id.
 * That index is walked in step with the target_generations array, so both must hold the same
 * targets in the same order. No signature is verified here; the ingest code does that before it
 * calls in.
 */
#include "delivery/target_envelope_checks.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "delivery/delivery_codes.h"
#include "delivery/target_helpers.h"

namespace tessaryn::delivery {
namespace {

using json::JsonValue;

// Malformed or self-contradicting content gets this code, while a header that disagrees with the
// scope, the algorithm or the use constraints gets the binding code. A missing algorithm counts as
// malformed, a different one as a binding failure.
auto envelope_invalid() { return fail(std::string(codes::kEnvelopeInvalid)); }
auto binding_invalid() { return fail(std::string(codes::kBindingInvalid)); }

std::optional<std::string_view> text_of(const JsonValue& object, std::string_view name) {
  const JsonValue* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// A missing or non-string member is unequal even to an empty expected text, because an empty
// optional equals no string.
bool text_equals(const JsonValue& object, std::string_view name, std::string_view expected) {
  return text_of(object, name) == expected;
}

Result<void> check_use_constraints(const JsonValue& header) {
  const JsonValue* constraints = header.find("use_constraints");
  if (constraints == nullptr || !constraints->is_object()) return binding_invalid();
  const JsonValue* platforms = constraints->find("allowed_platforms");
  const JsonValue* connect_only = constraints->find("connect_only");
  if (platforms == nullptr || !platforms->is_array()) return binding_invalid();
  if (connect_only == nullptr || !connect_only->is_bool() || !connect_only->as_bool())
    return binding_invalid();
  const json::JsonArray& list = platforms->as_array();
  // The size test must precede front(), which is undefined on an empty array. The list has to be
  // exactly one entry: windows listed twice, or next to another platform, is refused.
  if (list.size() != 1 || !list.front().is_string() || list.front().as_string() != "windows")
    return binding_invalid();
  return {};
}

// `issued_at` + seconds must be exactly `later`.
Result<void> check_period(const DateTime& issued_at, std::int64_t seconds, const DateTime& later) {
  auto expected = add_seconds_to_datetime(issued_at, seconds);
  if (!expected || *expected != later) return envelope_invalid();
  return {};
}

// The caller passes the plan target at the same position as the element, so an element out of
// order fails the comparison at the end.
Result<TargetGeneration> read_generation(const JsonValue& element, const PlanTarget& target) {
  if (!element.is_object()) return envelope_invalid();
  TargetGeneration generation;
  // Pairs each member name with the field it fills, so a further text member needs only another
  // pair here.
  for (auto [name, field] :
       {std::pair{"target_id", &TargetGeneration::target_id},
        std::pair{"target_kind", &TargetGeneration::target_kind},
        std::pair{"credential_contract_id", &TargetGeneration::credential_contract_id},
        std::pair{"generation_id", &TargetGeneration::generation_id}}) {
    const auto text = text_of(element, name);
    if (!text) return envelope_invalid();
    generation.*field = std::string(*text);
  }
  const JsonValue* revision = element.find("generation_revision");
  // Tested before as_u64, so a negative revision is refused instead of converted.
  if (revision == nullptr || !revision->is_number() || !revision->as_number().is_unsigned())
    return envelope_invalid();
  generation.generation_revision = revision->as_number().as_u64();
  // generation_id and generation_revision have no counterpart in the plan and are carried into the
  // floor as read.
  if (generation.target_id != target.target_id || generation.target_kind != target.target_kind ||
      generation.credential_contract_id != target.credential_contract_id)
    return envelope_invalid();
  return generation;
}

}  // namespace

Result<IndexedPlan> index_credential_target_plan(const JsonValue& plan) {
  const JsonValue* targets = plan.find("targets");
  if (targets == nullptr || !targets->is_array() || targets->as_array().empty())
    return envelope_invalid();
  IndexedPlan indexed;
  std::optional<std::string_view> previous;
  for (const JsonValue& element : targets->as_array()) {
    if (!element.is_object()) return envelope_invalid();
    const auto id = text_of(element, "target_id");
    const auto kind = text_of(element, "target_kind");
    const auto contract = text_of(element, "credential_contract_id");
    if (!id || !kind || !contract) return envelope_invalid();
    // Strictly ascending ids also rule out duplicates: a, b, b fails at the second b. The
    // comparison is by bytes, so t10 must stand before t2. The insertion hint at the end of the
    // index relies on this order.
    if (previous && !(*previous < *id)) return envelope_invalid();
    previous = id;
    if (!is_supported_credential_contract(*contract))
      return fail(std::string(codes::kKindUnsupported));
    indexed.targets.emplace_hint(
        indexed.targets.end(), std::string(*id),
        PlanTarget{std::string(*id), std::string(*kind), std::string(*contract)});
  }

  const JsonValue* profiles = plan.find("profiles");
  if (profiles == nullptr || !profiles->is_array() || profiles->as_array().empty())
    return envelope_invalid();
  // Gathers the targets named by the profiles, for the coverage test after the loop.
  TextSet referenced;
  std::optional<std::string_view> previous_profile;
  for (const JsonValue& profile : profiles->as_array()) {
    if (!profile.is_object()) return envelope_invalid();
    const auto profile_id = text_of(profile, "profile_id");
    const JsonValue* refs = profile.find("targets");
    if (!profile_id || refs == nullptr || !refs->is_array()) return envelope_invalid();
    if (previous_profile && !(*previous_profile < *profile_id)) return envelope_invalid();
    previous_profile = profile_id;
    // Starts empty for each profile, so two profiles may hold the same pair. Within one profile a
    // target may appear under two roles, but a repeated role and target pair is refused.
    std::set<std::pair<std::string_view, std::string_view>> pairs;
    for (const JsonValue& ref : refs->as_array()) {
      if (!ref.is_object()) return envelope_invalid();
      const auto target = text_of(ref, "target_id");
      const auto role = text_of(ref, "credential_role");
      if (!target || !role || !indexed.targets.contains(*target)) return envelope_invalid();
      if (!pairs.emplace(*role, *target).second) return envelope_invalid();
      referenced.insert(std::string(*target));
    }
    ++indexed.profile_count;
  }
  // References to unknown targets were refused in the loop, so this catches the reverse: a plan
  // with t1 and t2 whose profiles name only t1 fails, 2 members against 1.
  if (!string_sets_equal(collect_target_id_set(indexed.targets), referenced))
    return envelope_invalid();
  return indexed;
}

// The end hint suits ids that arrive in ascending order; a wrong hint would cost time but not
// change the set.
TextSet collect_target_id_set(const PlanTargetIndex& index) {
  TextSet ids;
  for (const auto& [id, target] : index) ids.insert(ids.end(), id);
  return ids;
}

// With equal sizes and no duplicates in a set, containment in one direction is enough.
bool string_sets_equal(const TextSet& a, const TextSet& b) {
  if (a.size() != b.size()) return false;
  for (const std::string& member : a) {
    if (!b.contains(member)) return false;
  }
  return true;
}

// Does not test that header belongs to envelope. The caller must pass the protected object of this
// same envelope, because the floor takes fields from the one and its envelope digest from the
// other.
Result<CheckedTargetEnvelope> check_credential_target_envelope(const JsonValue& envelope,
                                                               const JsonValue& header,
                                                               const ResolvedTargetScope& scope,
                                                               const DateTime& check_time) {
  if (!header.is_object() || header.as_object().empty()) return envelope_invalid();
  const auto algorithm = text_of(header, "algorithm");
  if (!algorithm) return envelope_invalid();
  if (*algorithm != kTargetEnvelopeAlgorithm) return binding_invalid();
  if (!text_equals(header, "recipient_key_id", scope.key_id) ||
      !text_equals(header, "account_subject", scope.credential_target_account_subject) ||
      !text_equals(header, "device_id", scope.device_id) ||
      !text_equals(header, "installation_id", scope.installation_id))
    return binding_invalid();
  TRY(check_use_constraints(header));

  const auto code = codes::kEnvelopeInvalid;
  CheckedTargetEnvelope checked;
  TargetEnvelopeFloor& floor = checked.floor;
  floor.issued_at = TRY(read_rfc3339_member(header, "issued_at", code));
  floor.refresh_after = TRY(read_rfc3339_member(header, "refresh_after", code));
  floor.expires_at = TRY(read_rfc3339_member(header, "expires_at", code));
  floor.offline_grace_until = TRY(read_rfc3339_member(header, "offline_grace_until", code));
  // For an issue time of 00:00:00, refresh_after must be 12:00:00 the same day, expires_at
  // 00:00:00 the next day and offline_grace_until 00:00:00 three days on. A second either way is
  // refused.
  TRY(check_period(floor.issued_at, 43200, floor.refresh_after));
  TRY(check_period(floor.issued_at, 86400, floor.expires_at));
  TRY(check_period(floor.issued_at, 259200, floor.offline_grace_until));
  // The start is inclusive and the end exclusive: a check at issued_at passes, one at expires_at
  // fails. offline_grace_until is recorded but does not extend this window.
  if (check_time < floor.issued_at || !(check_time < floor.expires_at)) return envelope_invalid();

  const JsonValue* plan = header.find("credential_target_plan");
  if (plan == nullptr || !plan->is_object()) return envelope_invalid();
  if (!text_equals(*plan, "account_subject", scope.credential_target_account_subject))
    return binding_invalid();
  const auto plan_digest = text_of(header, "credential_target_plan_digest");
  if (!plan_digest) return envelope_invalid();
  // The digest is recomputed from the plan, so the value stored in the floor below is known to
  // match the plan that was indexed.
  if (TRY(digest_target_json(*plan)) != *plan_digest) return envelope_invalid();
  IndexedPlan indexed = TRY(index_credential_target_plan(*plan));

  const JsonValue* generations = header.find("target_generations");
  if (generations == nullptr || !generations->is_array() ||
      generations->as_array().size() != indexed.targets.size())
    return envelope_invalid();
  floor.target_generations.reserve(indexed.targets.size());
  // The size test above keeps this iterator from passing the end while the array is walked.
  auto target = indexed.targets.begin();
  for (const JsonValue& element : generations->as_array()) {
    floor.target_generations.push_back(TRY(read_generation(element, target->second)));
    ++target;
  }

  // The binding and lineage ids are taken from the scope without a header comparison here. The
  // device, installation and key ids were compared above, so scope and header hold the same text.
  floor.account_device_binding_id = scope.account_device_binding_id;
  floor.installation_lineage_id = scope.installation_lineage_id;
  floor.device_id = scope.device_id;
  floor.installation_id = scope.installation_id;
  // The subject is wrapped as a JSON string to go through the same digest helper as the plan; the
  // floor keeps the digest, not the text. Another form of input would no longer match floors
  // stored earlier.
  floor.credential_target_account_subject_digest =
      TRY(digest_target_json(JsonValue(std::string_view(scope.credential_target_account_subject))));
  floor.recipient_key_id = scope.key_id;
  floor.algorithm = std::string(kTargetEnvelopeAlgorithm);
  floor.allowed_platform = "windows";
  floor.credential_target_plan_digest = std::string(*plan_digest);
  // Taken over the whole array as received, including members that read_generation does not read.
  floor.target_generations_digest = TRY(digest_target_json(*generations));
  const auto envelope_id = text_of(header, "envelope_id");
  if (!envelope_id) return envelope_invalid();
  floor.envelope_id = std::string(*envelope_id);
  // Covers the entire envelope, not just the header, so a difference outside the header counts as
  // well.
  floor.envelope_digest = TRY(digest_target_json(envelope));
  checked.profile_count = indexed.profile_count;
  return checked;
}

}  // namespace tessaryn::delivery
