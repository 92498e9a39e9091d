/*
 * Reads members, maps and installation records out of a journal JSON document and turns what is
 * missing or of the wrong kind into a violation text. The small readers come first; the functions
 * built on them pass the first failure up through TRY, so a caller gets either a usable value or
 * one sentence. Returned pointers lead into the document passed in, which must therefore outlive
 * them. Nothing here changes that document: the only things written to are the key text being
 * built and the binding and lineage maps, which gather state over several calls.
 */
#include "journal/semantics/journal_access.h"

#include <array>

#include <fmt/format.h>

namespace tessaryn::journal::semantics {

namespace {

const JsonValue kNull;

}  // namespace

// The name is a format argument, not part of the format string: "device_id" gives "journal
// device_id is invalid".
std::unexpected<std::string> member_violation(std::string_view name) {
  return std::unexpected<std::string>(fmt::format("journal {} is invalid", name));
}

// Two absent values are equal, and so are an absent one and an explicit null. A caller that needs
// the member to exist must check that separately.
bool equal_or_null(const JsonValue* a, const JsonValue* b) noexcept {
  return json::json_values_equal(a != nullptr ? *a : kNull, b != nullptr ? *b : kNull);
}

// Zero passes, so a caller that needs a positive number tests for it, as the lineage digest does
// with the epoch.
std::optional<std::uint64_t> non_negative_integer(const JsonValue* value) noexcept {
  if (value == nullptr) return std::nullopt;
  const json::JsonNumber* number = value->if_number();
  if (number == nullptr || !number->is_unsigned()) return std::nullopt;
  return number->as_u64();
}

Result<std::string_view> journal_text_member(const JsonValue& entry, std::string_view name) {
  const auto text = text_member(entry, name);
  if (!text) return member_violation(name);
  return *text;
}

// A successful result never holds a null pointer, which is why callers dereference it at once.
Result<const JsonObject*> journal_object_member(const JsonValue& record, std::string_view name) {
  const JsonObject* map = as_object(record.find(name));
  if (map == nullptr) return member_violation(name);
  return map;
}

// Two failures, two sentences: a member that is no text gives the "journal" violation, while a
// text that does not parse gives the "credential target" one. The parser's own reason is not
// passed on.
Result<DateTime> journal_timestamp_member(const JsonValue& entry, std::string_view name) {
  const std::string_view text = TRY(journal_text_member(entry, name));
  auto instant = parse_rfc3339(text);
  if (!instant) return std::unexpected(fmt::format("credential target {} is invalid", name));
  return *instant;
}

// An explicit null against an absent member disagrees here, though members_equal would call them
// equal. An empty list of names agrees.
bool journal_members_agree(const JsonValue& a, const JsonValue& b, Names names) noexcept {
  for (const std::string_view name : names) {
    const JsonValue* left = a.find(name);
    const JsonValue* right = b.find(name);
    if (left == nullptr && right == nullptr) continue;
    if (left == nullptr || right == nullptr) return false;
    if (!json::json_values_equal(*left, *right)) return false;
  }
  return true;
}

Result<const JsonValue*> journal_record_object(const JsonValue& slot_document) {
  const JsonValue* record = slot_document.find("journal_record");
  if (record == nullptr || !record->is_object()) return member_violation("journal_record");
  return record;
}

Result<std::string_view> read_current_installation_id(const JsonValue& record) {
  return journal_text_member(record, "current_installation_id");
}

// The lookup chain tolerates a missing journal_record, so that case and a bad sequence end in the
// same sentence, unlike in journal_record_object.
Result<std::uint64_t> read_journal_sequence(const JsonValue& slot_document) {
  const auto sequence =
      non_negative_integer(member(member(slot_document, "journal_record"), "sequence"));
  if (!sequence) return violation("journal sequence is invalid");
  return *sequence;
}

// On failure the output keeps the parts appended so far. The two key builders below are
// unaffected, since they drop their local string when this returns an error.
Result<void> append_map_key(const JsonValue& entry, std::span<const KeyPart> parts,
                            std::string& out) {
  for (const KeyPart& part : parts) {
    const std::string_view text = TRY(journal_text_member(entry, part.member));
    out.append(part.label);
    out.append(text);
  }
  return ok();
}

namespace {

// The separators sit inside the labels, so part order and label text together fix the key: b1, d1
// and i1 give "binding=b1|device=d1|installation=i1".
constexpr std::array<KeyPart, 3> kBindingDeviceInstallation = {{
    {"binding=", "account_device_binding_id"},
    {"|device=", "device_id"},
    {"|installation=", "installation_id"},
}};

// The label and the member differ in the last part: the text of "requested_kind" appears after
// "stage=".
constexpr std::array<KeyPart, 4> kRolloutAdmission = {{
    {"account=", "account_id_hash"},
    {"|device=", "device_id"},
    {"|installation=", "installation_id"},
    {"|stage=", "requested_kind"},
}};

}  // namespace

Result<std::string> binding_device_installation_key(const JsonValue& entry) {
  std::string key;
  TRY(append_map_key(entry, kBindingDeviceInstallation, key));
  return key;
}

Result<std::string> rollout_admission_map_key(const JsonValue& entry) {
  std::string key;
  TRY(append_map_key(entry, kRolloutAdmission, key));
  return key;
}

Result<void> record_device_binding(DeviceBindingMap& bindings, const JsonValue& entry) {
  const std::string_view device = TRY(journal_text_member(entry, "device_id"));
  const std::string_view binding = TRY(journal_text_member(entry, "account_device_binding_id"));
  // try_emplace leaves the first binding in place, so each later entry for the device is compared
  // with that one. Repeating the same binding is fine; conflicts show only among entries recorded
  // in the same map.
  const auto [it, inserted] = bindings.try_emplace(device, binding);
  if (!inserted) {
    if (it->second != binding) return violation("conflicting current account binding for device");
  }
  return ok();
}

Result<void> record_installation_lineage(LineageMap& lineages, const JsonValue& entry) {
  const std::string_view device = TRY(journal_text_member(entry, "device_id"));
  const std::string_view installation = TRY(journal_text_member(entry, "installation_id"));
  // The joined key exists nowhere in the record, so the map must own it as a string, while the
  // lineage stays a view. Device d1 and installation i1 give "d1|i1".
  std::string key;
  key.reserve(device.size() + 1 + installation.size());
  key.append(device).append("|").append(installation);
  const std::string_view lineage = TRY(journal_text_member(entry, "installation_lineage_id"));
  const auto [it, inserted] = lineages.try_emplace(std::move(key), lineage);
  if (!inserted) {
    if (it->second != lineage) return violation("current installation lineage mismatch");
  }
  return ok();
}

// An empty optional is a success meaning that none of the three maps exists, so callers must tell
// it apart from a violation.
Result<std::optional<AuthorityMaps>> credential_target_authority_maps(const JsonValue& record) {
  const JsonValue* floors = record.find("credential_target_envelope_floors");
  const JsonValue* completions = record.find("managed_online_freshness_completions");
  const JsonValue* anchors = record.find("credential_target_delivery_anchors");
  // Counts presence, not kind: a member holding null counts as present and then fails its object
  // check. One or two present members make the triplet incomplete.
  const int present = (floors != nullptr) + (completions != nullptr) + (anchors != nullptr);
  if (present == 0) return std::optional<AuthorityMaps>();
  if (present != 3) return violation("credential target authority triplet is incomplete");
  if (!floors->is_object()) return violation("credential target envelope floors are invalid");
  if (!completions->is_object()) {
    return violation("managed online freshness completions are invalid");
  }
  if (!anchors->is_object()) return violation("credential target delivery anchors are invalid");
  return std::optional<AuthorityMaps>(
      AuthorityMaps{&floors->as_object(), &completions->as_object(), &anchors->as_object()});
}

// As with the triplet above, neither map present is a valid empty result, and completeness is
// judged before kind.
Result<std::optional<AdmissionMaps>> rollout_admission_maps(const JsonValue& record) {
  const JsonValue* floors = record.find("rollout_admission_floors");
  const JsonValue* anchors = record.find("rollout_admission_completion_anchors");
  if (floors == nullptr && anchors == nullptr) return std::optional<AdmissionMaps>();
  if (floors == nullptr || anchors == nullptr) {
    return violation("rollout admission floor/anchor pair is incomplete");
  }
  if (!floors->is_object()) return violation("rollout admission floors are invalid");
  if (!anchors->is_object()) return violation("rollout admission completion anchors are invalid");
  return std::optional<AdmissionMaps>(AdmissionMaps{&floors->as_object(), &anchors->as_object()});
}

Result<std::pair<std::string_view, std::uint64_t>> read_target_generation_entry(
    const JsonValue& element) {
  const std::string_view target_id = TRY(journal_text_member(element, "target_id"));
  const auto revision = non_negative_integer(element.find("generation_revision"));
  if (!revision) return violation("credential target generation revision is invalid");
  return std::pair{target_id, *revision};
}

// One bad element fails the whole read, while an empty array gives an empty map.
Result<TargetGenerations> read_target_generations(const JsonValue& floor) {
  const JsonValue* generations = floor.find("target_generations");
  if (generations == nullptr || !generations->is_array()) {
    return violation("credential target generations are invalid");
  }
  TargetGenerations result;
  for (const JsonValue& element : generations->as_array()) {
    const auto [target_id, revision] = TRY(read_target_generation_entry(element));
    // The last element wins, not the highest: t1 at revision 5 followed by t1 at revision 3 leaves
    // 3.
    result.insert_or_assign(target_id, revision);
  }
  return result;
}

// Matches a record in any state, retired ones included, and takes the first in map order.
const JsonValue* find_installation_record(const JsonObject& records, std::string_view id) noexcept {
  for (const json::JsonMember& entry : records) {
    if (is_text(entry.value.find("installation_id"), id)) return &entry.value;
  }
  return nullptr;
}

// Stops at the first current match and so does not notice a second one;
// current_installation_record does.
const JsonValue* find_current_installation_record(const JsonObject& records,
                                                  std::string_view id) noexcept {
  for (const json::JsonMember& entry : records) {
    if (is_text(entry.value.find("installation_id"), id) && is_current_installation(entry.value)) {
      return &entry.value;
    }
  }
  return nullptr;
}

// Takes a raw value instead of a text. A null pointer or JSON null as id matches a current record
// that has no installation_id.
const JsonValue* find_current_installation_record_for_transition(const JsonObject& records,
                                                                 const JsonValue* id) noexcept {
  for (const json::JsonMember& entry : records) {
    if (equal_or_null(entry.value.find("installation_id"), id) &&
        is_current_installation(entry.value)) {
      return &entry.value;
    }
  }
  return nullptr;
}

Result<const JsonValue*> current_installation_record(const JsonValue& record) {
  const std::string_view pointer = TRY(read_current_installation_id(record));
  const JsonObject* records = TRY(journal_installation_records(record));
  const JsonValue* found = nullptr;
  // The loop does not stop at the first match, because only a full pass can show that a second
  // current record carries the same id.
  for (const json::JsonMember& entry : *records) {
    if (!is_text(entry.value.find("installation_id"), pointer) ||
        !is_current_installation(entry.value)) {
      continue;
    }
    if (found != nullptr) return violation("current installation record is ambiguous");
    found = &entry.value;
  }
  if (found == nullptr) return violation("current installation record is missing");
  return found;
}

Result<void> require_current_installation_scope(const JsonValue& record, const JsonValue& entry) {
  // The entry's own id is read first, so its violation wins when the record's pointer is invalid
  // too.
  const std::string_view installation = TRY(journal_text_member(entry, "installation_id"));
  const std::string_view pointer = TRY(read_current_installation_id(record));
  if (installation != pointer) {
    return violation("rollout admission state is not for current installation");
  }
  return ok();
}

// Looks at the installation_id inside each value, not at the map's keys, and ignores the state.
bool has_installation_record(const JsonObject& map, std::string_view installation_id) noexcept {
  for (const json::JsonMember& entry : map) {
    if (is_text(entry.value.find("installation_id"), installation_id)) return true;
  }
  return false;
}

}  // namespace tessaryn::journal::semantics
