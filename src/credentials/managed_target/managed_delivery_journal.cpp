/*
 * Reads entries out of a journal document and builds the keys, digests, merged objects and
 * timestamp texts that go into a delivery transition. The helpers keep no state, and those that
 * can fail answer an error code, so a caller can stop at the first refusal. Some answers are views
 * or pointers into the caller's JSON, which must stay alive and unchanged while they are used.
 */
#include "credentials/managed_target/managed_delivery_journal.h"

#include <fmt/format.h>

#include "admission/admission_values.h"
#include "delivery/scope_keys.h"
#include "journal/semantics/journal_access.h"
#include "json/canonical.h"

namespace tessaryn::credentials {

namespace {
using admission::refuse;
using journal::semantics::text_member;
}  // namespace

std::string managed_target_scope_key(const ipc::ManagedTargetScope& scope) {
  return delivery::target_scope_key(scope.account_device_binding_id, scope.device_id,
                                    scope.installation_id);
}

std::string staged_bundle_key(std::string_view scope_key, std::string_view transition_id) {
  // With scope key "s" and transition "t1" this gives "s|transition=t1". The rollback looks its
  // staged bundle up under the same text, so a changed format would miss entries already stored.
  return fmt::format("{}|transition={}", scope_key, transition_id);
}

Result<const json::JsonValue*> find_journal_section_entry(const json::JsonValue& document,
                                                          std::string_view section,
                                                          std::string_view key) {
  const json::JsonValue* record = document.find("journal_record");
  if (record == nullptr || !record->is_object()) return refuse(codes::kStateUnavailable);
  const json::JsonValue* map = record->find(section);
  if (map == nullptr) return nullptr;
  if (!map->is_object()) return refuse(codes::kJournalConflict);
  return map->find(key);
}

Result<std::string> digest_authority_value(const json::JsonValue& value) {
  auto canonical = json::canonical_json(value);
  if (!canonical) return refuse(codes::kAuthorityMismatch);
  // Equal content gives an equal digest whatever order its members were stored in, because the
  // canonical text is hashed.
  return json::sha256_base64url(*canonical);
}

Result<json::JsonObject> merge_json_objects(const json::JsonValue& base,
                                            const json::JsonValue& overlay) {
  if (!base.is_object() || !overlay.is_object()) return refuse(codes::kAuthorityMismatch);
  json::JsonObject merged = base.as_object();
  // An overlay member wins over a base member of the same name: {a:1, b:2} with {b:3} becomes
  // {a:1, b:3}.
  for (const json::JsonMember& member : overlay.as_object()) {
    merged.insert_or_assign(member.name, json::clone_json_value(member.value));
  }
  return merged;
}

Result<DateTime> read_transition_timestamp(const json::JsonValue& object, std::string_view member) {
  const auto text = text_member(object, member);
  if (!text) return refuse(codes::kTransitionInvalid);
  auto parsed = parse_rfc3339(*text);
  if (!parsed) return refuse(codes::kTransitionInvalid);
  return *parsed;
}

Result<std::string_view> read_transition_text(const json::JsonValue& object,
                                              std::string_view member) {
  const auto text = text_member(object, member);
  if (!text) return refuse(codes::kTransitionInvalid);
  return *text;
}

Result<std::string> format_transition_timestamp(const DateTime& value) {
  auto text = format_rfc3339_utc(value);
  if (!text) return refuse(codes::kAuthorityMismatch);
  return std::move(*text);
}

}  // namespace tessaryn::credentials
