/*
 * Converts bundle floors and target envelope floors between JSON and structs, and decides whether
 * a new envelope may follow the stored floor. Parsing fails on the first missing or wrongly typed
 * member, so no half-filled floor is returned. For envelope floors, two tables pair member names
 * with struct fields and drive both reading and writing; the text table also drives part of the
 * comparison. Its order therefore carries meaning.
 */
#include "delivery/floor_records.h"

#include <utility>

#include "delivery/delivery_codes.h"
#include "delivery/target_helpers.h"

namespace tessaryn::delivery {

namespace {

using json::JsonObject;
using json::JsonValue;

// A missing member and one of another type give the same empty result, which the parsers turn into
// their own code.
std::optional<std::string> text_member(const JsonValue& value, std::string_view name) {
  const JsonValue* member = value.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

// A number not held as unsigned, such as -1, is treated like a missing member instead of being
// converted.
std::optional<std::uint64_t> unsigned_member(const JsonValue& value, std::string_view name) {
  const JsonValue* member = value.find(name);
  if (member == nullptr || !member->is_number() || !member->as_number().is_unsigned())
    return std::nullopt;
  return member->as_number().as_u64();
}

void put(JsonObject& object, std::string_view name, std::string_view text) {
  object.insert_or_assign(name, JsonValue(text));
}

// All five members have to agree. This strict form serves envelopes with equal issue times; a
// later envelope may raise the revision and change the generation id.
bool same_generation(const TargetGeneration& a, const TargetGeneration& b) {
  return a.target_id == b.target_id && a.target_kind == b.target_kind &&
         a.credential_contract_id == b.credential_contract_id &&
         a.generation_id == b.generation_id && a.generation_revision == b.generation_revision;
}

}  // namespace

// All eight members are required, and a failure in any of them gives the bundle link code. Only
// presence and type are judged: an empty text is accepted, and members with other names are
// ignored.
Result<BundleFloor> parse_bundle_floor(const JsonValue& value) {
  const auto invalid = [] { return fail(std::string(codes::kBundleLinkInvalid)); };
  if (!value.is_object()) return invalid();
  BundleFloor floor;
  // Each pair ties a JSON name to the struct field it fills, so one loop body reads them all.
  for (auto [name, field] :
       {std::pair{"account_device_binding_id", &BundleFloor::account_device_binding_id},
        std::pair{"installation_lineage_id", &BundleFloor::installation_lineage_id},
        std::pair{"device_id", &BundleFloor::device_id},
        std::pair{"installation_id", &BundleFloor::installation_id},
        std::pair{"bundle_id", &BundleFloor::bundle_id}}) {
    auto text = text_member(value, name);
    if (!text) return invalid();
    floor.*field = std::move(*text);
  }
  const auto revision = unsigned_member(value, "bundle_revision");
  if (!revision) return invalid();
  floor.bundle_revision = *revision;
  for (auto [name, field] :
       {std::pair{"bundle_payload_digest", &BundleFloor::bundle_payload_digest},
        std::pair{"bundle_digest", &BundleFloor::bundle_digest}}) {
    auto text = text_member(value, name);
    if (!text) return invalid();
    floor.*field = std::move(*text);
  }
  return floor;
}

// The names must stay the same as those the parser reads, or a written floor could not be read
// back.
JsonObject bundle_floor_to_json(const BundleFloor& floor) {
  JsonObject object;
  put(object, "account_device_binding_id", floor.account_device_binding_id);
  put(object, "installation_lineage_id", floor.installation_lineage_id);
  put(object, "device_id", floor.device_id);
  put(object, "installation_id", floor.installation_id);
  put(object, "bundle_id", floor.bundle_id);
  object.insert_or_assign("bundle_revision", JsonValue::from_u64(floor.bundle_revision));
  put(object, "bundle_payload_digest", floor.bundle_payload_digest);
  put(object, "bundle_digest", floor.bundle_digest);
  return object;
}

namespace {

using TextField = std::string TargetEnvelopeFloor::*;
// The position of "credential_target_plan_digest" is a boundary: the comparison treats the entries
// before it as the binding and stops there. A field added above it must then match in every later
// envelope, while one added below it is read and written but not compared by that loop.
constexpr std::pair<std::string_view, TextField> kFloorTexts[] = {
    {"account_device_binding_id", &TargetEnvelopeFloor::account_device_binding_id},
    {"installation_lineage_id", &TargetEnvelopeFloor::installation_lineage_id},
    {"device_id", &TargetEnvelopeFloor::device_id},
    {"installation_id", &TargetEnvelopeFloor::installation_id},
    {"credential_target_account_subject_digest",
     &TargetEnvelopeFloor::credential_target_account_subject_digest},
    {"recipient_key_id", &TargetEnvelopeFloor::recipient_key_id},
    {"algorithm", &TargetEnvelopeFloor::algorithm},
    {"allowed_platform", &TargetEnvelopeFloor::allowed_platform},
    {"credential_target_plan_digest", &TargetEnvelopeFloor::credential_target_plan_digest},
    {"target_generations_digest", &TargetEnvelopeFloor::target_generations_digest},
    {"envelope_id", &TargetEnvelopeFloor::envelope_id},
    {"envelope_digest", &TargetEnvelopeFloor::envelope_digest},
};

using TimeField = DateTime TargetEnvelopeFloor::*;
// Kept apart from the texts because these values are parsed and formatted as date-times, and
// either direction can fail.
constexpr std::pair<std::string_view, TimeField> kFloorTimes[] = {
    {"issued_at", &TargetEnvelopeFloor::issued_at},
    {"refresh_after", &TargetEnvelopeFloor::refresh_after},
    {"expires_at", &TargetEnvelopeFloor::expires_at},
    {"offline_grace_until", &TargetEnvelopeFloor::offline_grace_until},
};

}  // namespace

// An empty object is refused like a value that is no object. The generations are read before the
// texts and times, so when several members are bad, a fault in the list is reported first.
Result<TargetEnvelopeFloor> parse_target_envelope_floor(const JsonValue& value) {
  const auto invalid = [] { return fail(std::string(codes::kEnvelopeInvalid)); };
  if (!value.is_object() || value.as_object().empty()) return invalid();
  const JsonValue* generations = value.find("target_generations");
  if (generations == nullptr || !generations->is_array()) return invalid();
  TargetEnvelopeFloor floor;
  // A failure inside the list keeps the code of the generation reader.
  floor.target_generations = TRY(runtime::read_target_generations(generations->as_array()));
  for (const auto& [name, field] : kFloorTexts) {
    auto text = text_member(value, name);
    if (!text) return invalid();
    floor.*field = std::move(*text);
  }
  for (const auto& [name, field] : kFloorTimes) {
    floor.*field = TRY(read_rfc3339_member(value, name, codes::kEnvelopeInvalid));
  }
  return floor;
}

// Writes the same five members that `same_generation` compares.
JsonObject target_generation_json(const TargetGeneration& generation) {
  JsonObject object;
  put(object, "target_id", generation.target_id);
  put(object, "target_kind", generation.target_kind);
  put(object, "credential_contract_id", generation.credential_contract_id);
  put(object, "generation_id", generation.generation_id);
  object.insert_or_assign("generation_revision",
                          JsonValue::from_u64(generation.generation_revision));
  return object;
}

// Fails only when one of the four times cannot be formatted; that code is passed on and the partly
// built object is dropped.
Result<JsonObject> target_envelope_floor_to_json(const TargetEnvelopeFloor& floor) {
  JsonObject object;
  object.insert_or_assign("schema_version", JsonValue::from_u64(1));
  for (const auto& [name, field] : kFloorTexts) put(object, name, floor.*field);
  json::JsonArray generations;
  generations.reserve(floor.target_generations.size());
  // The list order is kept, because the comparison matches generations by position.
  for (const TargetGeneration& generation : floor.target_generations) {
    generations.emplace_back(target_generation_json(generation));
  }
  object.insert_or_assign("target_generations", JsonValue(std::move(generations)));
  for (const auto& [name, field] : kFloorTimes) {
    object.insert_or_assign(name, JsonValue(TRY(format_rfc3339_text(floor.*field))));
  }
  return object;
}

// Answers true when `next` is the envelope already stored, and false when it is a first or later
// one that may replace the floor. A refusal is a failure code, so false does not mean rejected.
// The checks go from identity through plan and issue time to the single generations, and the first
// difference found decides the code.
Result<bool> compare_target_envelope_floor(const TargetEnvelopeFloor* stored,
                                           const TargetEnvelopeFloor& next) {
  if (stored == nullptr) return false;
  const auto code = [](std::string_view text) { return fail(std::string(text)); };
  // Compares the eight texts from the binding id to the allowed platform. They tie the floor to
  // one device, installation and key, so a difference is a wrong binding and not a newer state.
  for (const auto& [name, field] : kFloorTexts) {
    if (name == "credential_target_plan_digest") break;
    if (stored->*field != next.*field) return code(codes::kBindingInvalid);
  }
  // A changed plan is a conflict whatever the issue times are.
  if (stored->credential_target_plan_digest != next.credential_target_plan_digest)
    return code(codes::kGenerationConflict);
  // Tested before the lists, so an older envelope is a replay even if its generations are
  // unchanged.
  if (next.issued_at < stored->issued_at) return code(codes::kGenerationReplay);
  const auto& old_list = stored->target_generations;
  const auto& new_list = next.target_generations;
  // Two envelopes issued at the same moment must be the same one: equal digest, equal list length,
  // and equal generations in the same order. The length is compared before `std::equal`, which
  // would otherwise read past a shorter new list.
  if (next.issued_at == stored->issued_at) {
    const bool same =
        stored->envelope_digest == next.envelope_digest && old_list.size() == new_list.size() &&
        std::equal(old_list.begin(), old_list.end(), new_list.begin(), same_generation);
    if (!same) return code(codes::kGenerationConflict);
    return true;
  }
  if (old_list.size() != new_list.size()) return code(codes::kGenerationConflict);
  // A later envelope must name the same targets in the same places. The same targets in another
  // order are refused as a conflict.
  for (std::size_t i = 0; i < old_list.size(); ++i) {
    const TargetGeneration& o = old_list[i];
    const TargetGeneration& n = new_list[i];
    if (o.target_id != n.target_id || o.target_kind != n.target_kind ||
        o.credential_contract_id != n.credential_contract_id)
      return code(codes::kGenerationConflict);
    // With revision 5 stored, revision 4 is a replay and revision 5 under another generation id is
    // a conflict. Revision 5 with the same id passes, and so does revision 6 with either id.
    if (n.generation_revision < o.generation_revision) return code(codes::kGenerationReplay);
    if (n.generation_revision == o.generation_revision && n.generation_id != o.generation_id)
      return code(codes::kGenerationConflict);
  }
  // Reached only with a later issue time and no generation moved backwards.
  return false;
}

}  // namespace tessaryn::delivery
