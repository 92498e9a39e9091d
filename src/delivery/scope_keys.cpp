/*
 * Builds and parses the textual scope key and reads typed values and scoped entries out of journal
 * documents. Single lookups return either a pointer into the document or a clone, while the
 * listings filter a whole section by scope and sort it by canonical text. The section listing is
 * the canonical listing with its texts dropped, so both share one order. Pointers handed out here
 * stay tied to the document they were read from.
 */
#include "delivery/scope_keys.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "delivery/delivery_codes.h"
#include "json/canonical.h"

namespace tessaryn::delivery {

namespace {

using json::JsonObject;
using json::JsonValue;

auto mismatch() { return fail(std::string(codes::kAuthorityMismatch)); }

}  // namespace

// The part order is fixed because the result is used as a literal map key; the parser accepts
// other orders, but a lookup with a reordered key would not match.
std::string target_scope_key(std::string_view account_device_binding_id, std::string_view device_id,
                             std::string_view installation_id) {
  return fmt::format("binding={}|device={}|installation={}", account_device_binding_id, device_id,
                     installation_id);
}

// Walks the parts between bars and maps the short names to member names.
// "binding=a|device=b|installation=c" gives account_device_binding_id a, device_id b and
// installation_id c. A trailing bar leaves an empty last part, which fails for want of "=".
Result<JsonValue> parse_target_scope_key(std::string_view scope_key) {
  JsonObject scope;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = scope_key.find('|', start);
    const std::string_view part = scope_key.substr(
        start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    // The first "=" splits the part, so "device=a=b" yields the value "a=b". An empty value is
    // accepted.
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) return mismatch();
    const std::string_view name = part.substr(0, equals);
    const std::string_view member = name == "binding"        ? "account_device_binding_id"
                                    : name == "device"       ? "device_id"
                                    : name == "installation" ? "installation_id"
                                                             : "";
    // An unknown name maps to the empty text, so it is refused together with a repeated name.
    if (member.empty() || scope.contains(member)) return mismatch();
    scope.insert_or_assign(member, JsonValue(part.substr(equals + 1)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // Unknown and repeated names are already out, so three members mean each required name was
  // present once.
  if (scope.size() != 3) return mismatch();
  return JsonValue(std::move(scope));
}

Result<std::string> target_authority_digest(const JsonValue& value) {
  auto canonical = json::canonical_json(value);
  if (!canonical) return mismatch();
  return json::sha256_base64url(*canonical);
}

Result<DateTime> read_authority_timestamp(const JsonValue& record, std::string_view name) {
  const JsonValue* member = record.find(name);
  if (member == nullptr || !member->is_string()) return mismatch();
  auto parsed = parse_rfc3339(member->as_string());
  if (!parsed) return mismatch();
  return *parsed;
}

Result<std::uint64_t> read_bundle_revision(const JsonValue& record) {
  const JsonValue* member = record.find("bundle_revision");
  if (member == nullptr || !member->is_number() || !member->as_number().is_unsigned())
    return mismatch();
  return member->as_number().as_u64();
}

// The returned pointer refers into `document`, which must outlive it and stay unchanged meanwhile.
Result<const JsonValue*> find_journal_section_entry(const JsonValue& document, std::string_view map,
                                                    std::string_view key) {
  const JsonValue* record = document.find("journal_record");
  const JsonValue* section = record != nullptr ? record->find(map) : nullptr;
  if (section == nullptr || !section->is_object()) return mismatch();
  const JsonValue* entry = section->find(key);
  if (entry == nullptr) return mismatch();
  return entry;
}

Result<JsonValue> find_target_envelope_floor(const JsonValue& document,
                                             std::string_view scope_key) {
  const JsonValue* floor =
      TRY(find_journal_section_entry(document, "credential_target_envelope_floors", scope_key));
  // The clone lets the caller keep the floor after the document changes.
  return json::clone_json_value(*floor);
}

Result<std::vector<ScopedRecord>> collect_scoped_canonical_records(const JsonValue& record,
                                                                   std::string_view map,
                                                                   const JsonValue& filter) {
  const JsonValue* section = record.find(map);
  if (section == nullptr || !section->is_object()) return mismatch();
  std::vector<ScopedRecord> records;
  for (const json::JsonMember& entry : section->as_object()) {
    if (!record_matches_target_scope(entry.value, filter)) continue;
    // An entry without a canonical form stays in the list with an empty text, so the caller
    // decides whether that is a failure.
    auto canonical = json::canonical_json(entry.value);
    records.push_back(
        {canonical ? std::optional(std::move(*canonical)) : std::nullopt, &entry.value});
  }
  // Sorting by content means the map keys do not decide the order, except between entries whose
  // texts are equal, which keep their map order. Entries without a canonical form come first.
  std::ranges::stable_sort(records, [](const ScopedRecord& a, const ScopedRecord& b) {
    return std::string_view(a.canonical ? *a.canonical : "") <
           std::string_view(b.canonical ? *b.canonical : "");
  });
  return records;
}

Result<std::vector<const JsonValue*>> collect_scoped_section_records(const JsonValue& record,
                                                                     std::string_view map,
                                                                     const JsonValue& filter) {
  const auto scoped = TRY(collect_scoped_canonical_records(record, map, filter));
  std::vector<const JsonValue*> records;
  records.reserve(scoped.size());
  // These pointers refer into `record`, not into `scoped`, so they remain valid when the local
  // list is destroyed.
  for (const ScopedRecord& entry : scoped) records.push_back(entry.value);
  return records;
}

Result<MaterialDigests> collect_anchored_material_digests(const JsonValue& document) {
  MaterialDigests digests;
  const JsonValue* record = document.find("journal_record");
  const JsonValue* anchors =
      record != nullptr ? record->find("credential_target_delivery_anchors") : nullptr;
  // A missing record or section gives an empty set, whereas a section of the wrong type is an
  // error. Callers hand the set to the store as the materials to retain, so the two cases must
  // stay distinct.
  if (anchors == nullptr) return digests;
  if (!anchors->is_object()) return mismatch();
  for (const json::JsonMember& entry : anchors->as_object()) {
    const JsonValue* digest = entry.value.find("target_material_digest");
    // An anchor without a text digest adds nothing, and anchors that share a digest add it once.
    if (digest != nullptr && digest->is_string()) digests.emplace(digest->as_string());
  }
  return digests;
}

}  // namespace tessaryn::delivery
