#pragma once

// The access rules every journal check shares. A member that is missing, or
// read through a value that is no object, is absent (a null pointer here);
// chains of lookups never fail by themselves. Where two members are compared,
// an absent one stands for JSON null; `journal_members_agree` is the one
// comparison where presence itself counts.
//
// Violations are fixed lower-case sentences; "journal {} is invalid" names a
// member that is missing or of the wrong kind.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/datetime.h"
#include "base/result.h"
#include "json/value.h"

namespace tessaryn::journal::semantics {

using json::JsonObject;
using json::JsonValue;

using Names = std::span<const std::string_view>;

// The maps of an installation's delivery state, in the order they are
// checked: a retired installation leaves none behind, and an installation
// that holds any is not reset.
inline constexpr std::array<std::string_view, 12> kDeliverySideMaps = {
    "credential_floors",
    "manifest_floors",
    "routing_floors",
    "bundle_floors",
    "credential_inventory",
    "manifest_inventory",
    "routing_inventory",
    "delivery_records",
    "staged_bundles",
    "credential_target_envelope_floors",
    "managed_online_freshness_completions",
    "credential_target_delivery_anchors"};

inline std::unexpected<std::string> violation(std::string_view text) {
  return std::unexpected<std::string>(std::string(text));
}
std::unexpected<std::string> member_violation(std::string_view name);

// Lookups through absent values.
inline const JsonValue* member(const JsonValue* value, std::string_view name) noexcept {
  return value != nullptr ? value->find(name) : nullptr;
}
inline const JsonValue* member(const JsonValue& value, std::string_view name) noexcept {
  return value.find(name);
}
inline const JsonObject* as_object(const JsonValue* value) noexcept {
  return value != nullptr ? value->if_object() : nullptr;
}
// The text of a member that is a JSON string; nothing otherwise.
inline std::optional<std::string_view> text_of(const JsonValue* value) noexcept {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}
inline std::optional<std::string_view> text_member(const JsonValue& entry,
                                                   std::string_view name) noexcept {
  return text_of(entry.find(name));
}
// A member "is" a value when it is a text with exactly those bytes.
inline bool is_text(const JsonValue* value, std::string_view expected) noexcept {
  const auto text = text_of(value);
  return text.has_value() && *text == expected;
}
inline bool member_is(const JsonValue& entry, std::string_view name,
                      std::string_view expected) noexcept {
  return is_text(entry.find(name), expected);
}
// JSON equality with absent standing for null.
bool equal_or_null(const JsonValue* a, const JsonValue* b) noexcept;
inline bool members_equal(const JsonValue& a, std::string_view name_a, const JsonValue& b,
                          std::string_view name_b) noexcept {
  return equal_or_null(a.find(name_a), b.find(name_b));
}
// The value of a non-negative integer (the number kind, not the value: 5.0 is
// not one); nothing for every other value.
std::optional<std::uint64_t> non_negative_integer(const JsonValue* value) noexcept;

// The required text member, else the member violation.
Result<std::string_view> journal_text_member(const JsonValue& entry, std::string_view name);
// A map of the journal record: a present object member, else the member violation.
Result<const JsonObject*> journal_object_member(const JsonValue& record, std::string_view name);
inline Result<const JsonObject*> journal_installation_records(const JsonValue& record) {
  return journal_object_member(record, "installation_records");
}
// A required date-time text; "credential target {} is invalid" when it does not parse.
Result<DateTime> journal_timestamp_member(const JsonValue& entry, std::string_view name);
// Each name in order: both present and JSON-equal, or both absent.
bool journal_members_agree(const JsonValue& a, const JsonValue& b, Names names) noexcept;
// The `journal_record` object of a slot document.
Result<const JsonValue*> journal_record_object(const JsonValue& slot_document);
// The current installation pointer of a record, a text.
Result<std::string_view> read_current_installation_id(const JsonValue& record);
// `journal_record`.`sequence` of a slot document.
Result<std::uint64_t> read_journal_sequence(const JsonValue& slot_document);

// Semantic map keys: each part appends its label and then the text of its
// member; a member that is no text gives its member violation.
struct KeyPart {
  std::string_view label;
  std::string_view member;
};
Result<void> append_map_key(const JsonValue& entry, std::span<const KeyPart> parts,
                            std::string& out);
Result<std::string> binding_device_installation_key(const JsonValue& entry);
Result<std::string> rollout_admission_map_key(const JsonValue& entry);

// Cross-map consistency: one binding per device, one lineage per device
// installation. The maps hold views into the record being checked.
using DeviceBindingMap = std::unordered_map<std::string_view, std::string_view>;
using LineageMap = std::unordered_map<std::string, std::string_view>;
Result<void> record_device_binding(DeviceBindingMap& bindings, const JsonValue& entry);
Result<void> record_installation_lineage(LineageMap& lineages, const JsonValue& entry);

// The three credential-target authority maps, present together or not at all.
struct AuthorityMaps {
  const JsonObject* envelope_floors;
  const JsonObject* completions;
  const JsonObject* anchors;
};
Result<std::optional<AuthorityMaps>> credential_target_authority_maps(const JsonValue& record);

// The two rollout admission maps, present together or not at all.
struct AdmissionMaps {
  const JsonObject* floors;
  const JsonObject* anchors;
};
Result<std::optional<AdmissionMaps>> rollout_admission_maps(const JsonValue& record);

// One element of `target_generations`: its target id and generation revision.
Result<std::pair<std::string_view, std::uint64_t>> read_target_generation_entry(
    const JsonValue& element);
// target id -> generation revision, in byte order of the ids; a repeated id
// keeps its last revision.
using TargetGenerations = std::map<std::string_view, std::uint64_t>;
Result<TargetGenerations> read_target_generations(const JsonValue& floor);

// Installation records.
inline bool is_current_installation(const JsonValue& installation) noexcept {
  return member_is(installation, "state", "current_unbound") ||
         member_is(installation, "state", "current_bound");
}
const JsonValue* find_installation_record(const JsonObject& records, std::string_view id) noexcept;
const JsonValue* find_current_installation_record(const JsonObject& records,
                                                  std::string_view id) noexcept;
const JsonValue* find_current_installation_record_for_transition(const JsonObject& records,
                                                                 const JsonValue* id) noexcept;
// The one current installation record the pointer names.
Result<const JsonValue*> current_installation_record(const JsonValue& record);
// An entry's installation is the record's current installation.
Result<void> require_current_installation_scope(const JsonValue& record, const JsonValue& entry);
// Some value of the map names the installation.
bool has_installation_record(const JsonObject& map, std::string_view installation_id) noexcept;

}  // namespace tessaryn::journal::semantics
