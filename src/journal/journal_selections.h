#pragma once

// The fixed selections over the journal's maps and over rollout admission's
// pending collections. A collect walks a section in key order and returns
// references to the values that pass its test, changing nothing; a take-out
// removes every passing entry as it walks and hands the removed entries back.
// Texts compare byte for byte; a member that is missing, or no text where a
// text is compared, never matches.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/datetime.h"
#include "journal/semantics/journal_access.h"
#include "json/value.h"

namespace tessaryn::journal {

using RecordRefs = std::vector<const json::JsonValue*>;

template <class Test>
RecordRefs collect_records(const json::JsonObject& section, Test&& test) {
  RecordRefs chosen;
  for (const json::JsonMember& entry : section) {
    if (test(entry.value)) chosen.push_back(&entry.value);
  }
  return chosen;
}

template <class Test>
std::vector<json::JsonMember> take_out_records(json::JsonObject& section, Test&& test) {
  std::vector<json::JsonMember> taken;
  json::JsonMembers& members = section.members();
  auto kept = members.begin();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (test(std::as_const(it->value))) {
      taken.push_back(std::move(*it));
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  members.erase(kept, members.end());
  return taken;
}

template <class Map>
using TakenEntries = std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>>;

template <class Map, class Test>
TakenEntries<Map> take_out_entries(Map& map, Test&& test) {
  TakenEntries<Map> taken;
  for (auto it = map.begin(); it != map.end();) {
    if (test(it->second)) {
      auto node = map.extract(it++);
      taken.emplace_back(std::move(node.key()), std::move(node.mapped()));
    } else {
      ++it;
    }
  }
  return taken;
}

// Installation records whose `installation_id` is the text.
RecordRefs collect_records_for_installation(const json::JsonObject& installation_records,
                                            std::string_view installation_id);
inline RecordRefs collect_installation_records_for_id(const json::JsonObject& installation_records,
                                                      std::string_view installation_id) {
  return collect_records_for_installation(installation_records, installation_id);
}

// Key records for which is_same_pending_registration(reference, record) holds.
RecordRefs collect_same_pending_registrations(const json::JsonObject& key_records,
                                              const json::JsonValue& reference);

// Records of a section inside the scope (record_matches_target_scope).
RecordRefs collect_records_in_target_scope(const json::JsonObject& section,
                                           const json::JsonValue& scope);
std::vector<json::JsonMember> extract_records_in_target_scope(json::JsonObject& section,
                                                              const json::JsonValue& scope);

// Records whose `account_device_binding_id`, `device_id` and `installation_id`
// are exactly these texts; the lineage is not looked at.
std::vector<json::JsonMember> extract_records_for_binding(json::JsonObject& section,
                                                          std::string_view binding_id,
                                                          std::string_view device_id,
                                                          std::string_view installation_id);

// Rollout admission's in-memory state: its pending enrollment handoffs are
// its own records, of which the selections read the `device_id` and
// `account_id_hash` texts. By challenge id: records with at least `device_id`, `requested_kind` and
// `challenge_expires_at`.
using PendingAdmissionChallenges = std::map<std::string, json::JsonValue, std::less<>>;

enum class AdmissionKind : std::uint8_t { kEnrollment, kPrepare, kEnforce };
// "enrollment", "prepare", "enforce".
std::string_view admission_kind_name(AdmissionKind kind);

template <class Handoffs>
TakenEntries<Handoffs> extract_admission_entries_for_device(Handoffs& handoffs,
                                                            std::string_view device_id) {
  return take_out_entries(handoffs,
                          [&](const auto& handoff) { return handoff.device_id == device_id; });
}
// Handoffs of the `device_id` text of `request` that belong to another account
// than the `account_id_hash` text of `account` (all of them when it has none).
template <class Handoffs>
TakenEntries<Handoffs> extract_admission_entries_for_account(Handoffs& handoffs,
                                                             const json::JsonValue& request,
                                                             const json::JsonValue& account) {
  const auto device_id = semantics::text_member(request, "device_id");
  if (!device_id) return {};
  const auto account_id_hash = semantics::text_member(account, "account_id_hash");
  return take_out_entries(handoffs, [&](const auto& handoff) {
    return handoff.device_id == *device_id &&
           (!account_id_hash || handoff.account_id_hash != *account_id_hash);
  });
}

std::vector<std::pair<std::string, json::JsonValue>> extract_admission_records_of_kind(
    PendingAdmissionChallenges& challenges, std::string_view device_id, AdmissionKind kind);
// Challenges whose `challenge_expires_at` is no date-time text or not later than now.
std::vector<std::pair<std::string, json::JsonValue>> extract_expired_admission_challenges(
    PendingAdmissionChallenges& challenges, DateTime now);

}  // namespace tessaryn::journal
