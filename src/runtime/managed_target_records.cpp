/*
 * Turns elements of parsed JSON collections into typed records. The readers take their members
 * through string_member and unsigned_member, where a missing member and one of the wrong type look
 * the same, and each reader then decides whether that is an error. Array results that must keep
 * their order go through collect, while the keyed results are built in maps, where a later record
 * replaces an earlier one with the same key. The only state that passes from one element to the
 * next besides the growing result is the listing that refuses repeated profiles, and it lives for
 * a single call.
 */
#include "runtime/managed_target_records.h"

namespace tessaryn::runtime {

namespace {

constexpr char kMaterialInvalid[] = "CREDENTIAL_TARGET_MATERIAL_INVALID";
constexpr char kEnvelopeInvalid[] = "CREDENTIAL_TARGET_ENVELOPE_INVALID";
constexpr char kAuthorityMismatch[] = "MANAGED_TARGET_AUTHORITY_MISMATCH";
constexpr std::size_t kMaxListedProfiles = 128;

// The result is a view, so the readers copy it into a std::string before they return. An empty
// string counts as present; a reader that minds must test for it.
std::optional<std::string_view> string_member(const json::JsonValue& value, std::string_view name) {
  const json::JsonValue* member = value.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// Presence and value stay apart: a revision of 0 is a present value, and the callers' !revision
// tests only whether the member was there in the right form.
std::optional<std::uint64_t> unsigned_member(const json::JsonValue& value, std::string_view name) {
  const json::JsonValue* member = value.find(name);
  if (member == nullptr || !member->is_number() || !member->as_number().is_unsigned()) {
    return std::nullopt;
  }
  return member->as_number().as_u64();
}

// Keeps a missing text distinct from an empty one: nullopt stays nullopt, while "" becomes a
// present, empty string.
std::optional<std::string> optional_text(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Converts every element in order; the first failure ends the collection.
template <class T, class Convert>
auto collect(const json::JsonArray& elements, Convert convert)
    -> Result<std::vector<T>, typename decltype(convert(elements.front()))::error_type> {
  // The error type comes from a call on elements.front() inside decltype, which is never run, so
  // an empty array is fine and gives an empty vector.
  std::vector<T> results;
  results.reserve(elements.size());
  for (const json::JsonValue& element : elements) results.push_back(TRY(convert(element)));
  return results;
}

}  // namespace

Result<TargetGraphEdge> read_target_graph_edge(const json::JsonValue& element) {
  const auto from = string_member(element, "from");
  const auto to = string_member(element, "to");
  if (!from || !to) return fail(kMaterialInvalid);
  return TargetGraphEdge{std::string(*from), std::string(*to)};
}

Result<std::vector<TargetGraphEdge>> read_target_graph_edges(const json::JsonArray& edges) {
  return collect<TargetGraphEdge>(edges, read_target_graph_edge);
}

Result<std::optional<PendingKeyOperation>, PendingKeyRecordInvalid> read_pending_key_operation(
    std::string_view /*name*/, const json::JsonValue& record) {
  const auto state = string_member(record, "state");
  // The state is judged before the name, so a record that is not pending may lack
  // provider_key_name without stopping the collection.
  if (!state || (*state != "allocation_pending" && *state != "delete_pending")) {
    return std::optional<PendingKeyOperation>();
  }
  const auto provider_key_name = string_member(record, "provider_key_name");
  if (!provider_key_name) return std::unexpected(PendingKeyRecordInvalid{});
  // The two optional members cannot fail the record: a purpose that is a number, say, is read as
  // no purpose.
  return PendingKeyOperation{std::string(*provider_key_name), std::string(*state),
                             optional_text(string_member(record, "purpose")),
                             optional_text(string_member(record, "delete_scope"))};
}

Result<std::map<std::string, PendingKeyOperation>, PendingKeyRecordInvalid>
collect_pending_key_operations(const json::JsonObject& key_records) {
  std::map<std::string, PendingKeyOperation> operations;
  for (const json::JsonMember& member : key_records) {
    auto operation = TRY(read_pending_key_operation(member.name, member.value));
    if (!operation) continue;
    // The name is copied, not moved out, because the stored operation keeps its own
    // provider_key_name next to the map key.
    std::string key = operation->provider_key_name;
    // When "k" appears first as allocation_pending and then as delete_pending, the map ends with
    // the delete_pending operation alone.
    operations.insert_or_assign(std::move(key), std::move(*operation));
  }
  return operations;
}

Result<TargetGeneration> read_target_generation(const json::JsonValue& element) {
  const auto target_id = string_member(element, "target_id");
  const auto target_kind = string_member(element, "target_kind");
  const auto contract_id = string_member(element, "credential_contract_id");
  const auto generation_id = string_member(element, "generation_id");
  const auto revision = unsigned_member(element, "generation_revision");
  if (!target_id || !target_kind || !contract_id || !generation_id || !revision) {
    return fail(kEnvelopeInvalid);
  }
  return TargetGeneration{std::string(*target_id), std::string(*target_kind),
                          std::string(*contract_id), std::string(*generation_id), *revision};
}

Result<std::vector<TargetGeneration>> read_target_generations(const json::JsonArray& generations) {
  return collect<TargetGeneration>(generations, read_target_generation);
}

Result<TargetProfileEntry> read_target_profile_entry(const json::JsonValue& element,
                                                     TargetProfileListing& listing) {
  if (!element.is_object()) return fail(kAuthorityMismatch);
  const auto profile_id = string_member(element, "profile_id");
  if (!profile_id) return fail(kAuthorityMismatch);
  const auto label = string_member(element, "profile_label");
  if (!label || label->empty() || profile_id->empty()) return fail(kAuthorityMismatch);
  // Ids and labels must each be unique on their own: after ("a", "X"), both ("a", "Y") and ("b",
  // "X") are refused. Both sets are checked before either is changed, so a refused entry leaves
  // the listing as it was.
  if (listing.profile_ids.contains(*profile_id) || listing.labels.contains(*label)) {
    return fail(kAuthorityMismatch);
  }
  listing.profile_ids.emplace(*profile_id);
  listing.labels.emplace(*label);
  return TargetProfileEntry{std::string(*profile_id), std::string(*label)};
}

Result<std::vector<TargetProfileEntry>> read_target_profile_entries(
    const json::JsonArray& profiles) {
  // The size is settled before an element is read: 128 profiles pass, 129 do not. Unlike the other
  // collectors here, this one refuses an empty array.
  if (profiles.empty() || profiles.size() > kMaxListedProfiles) return fail(kAuthorityMismatch);
  // A fresh listing for each call limits the duplicate check to this array; the lambda shares it
  // by reference across all elements.
  TargetProfileListing listing;
  return collect<TargetProfileEntry>(profiles, [&](const json::JsonValue& element) {
    return read_target_profile_entry(element, listing);
  });
}

Result<std::pair<std::string, std::uint64_t>> read_journal_target_generation(
    const json::JsonValue& element) {
  const auto target_id = string_member(element, "target_id");
  // The id is checked first, so an element that lacks both members reports the target_id text.
  if (!target_id) return fail("journal target_id is invalid");
  const auto revision = unsigned_member(element, "generation_revision");
  if (!revision) return fail("credential target generation revision is invalid");
  return std::pair{std::string(*target_id), *revision};
}

Result<std::map<std::string, std::uint64_t>> read_journal_target_generations(
    const json::JsonArray& generations) {
  std::map<std::string, std::uint64_t> revisions;
  for (const json::JsonValue& element : generations) {
    auto [target_id, revision] = TRY(read_journal_target_generation(element));
    // The last element wins, not the highest revision: ("t", 5) followed by ("t", 3) leaves 3.
    revisions.insert_or_assign(std::move(target_id), revision);
  }
  return revisions;
}

}  // namespace tessaryn::runtime
