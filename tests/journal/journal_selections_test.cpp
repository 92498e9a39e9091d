// The selections over journal maps and rollout admission's pending
// collections: which entries each chooses, and that a take-out removes exactly
// those and keeps the rest in order.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal/journal_records.h"
#include "journal/journal_selections.h"
#include "json/reader.h"

namespace tessaryn::journal {
namespace {

using json::JsonObject;
using json::JsonValue;

// The result is opened without a check, so the text has to be valid strict JSON. What comes back
// owns its members, and a reference taken by as_object() holds just as long as that value does.
JsonValue parse(std::string_view text) { return json::parse_strict_json(text).value(); }

// Keeps the order in which an extraction handed the entries over, so comparing the names checks
// order as well as choice.
std::vector<std::string> names_of(const std::vector<json::JsonMember>& taken) {
  std::vector<std::string> names;
  for (const auto& entry : taken) names.emplace_back(entry.name);
  return names;
}
// Walks the section in its own order. The expectations below show that this is name order, not the
// order of the JSON text: "binding" and "device" come out first although they are written last.
std::vector<std::string> names_of(const JsonObject& section) {
  std::vector<std::string> names;
  for (const auto& entry : section) names.emplace_back(entry.name);
  return names;
}
// Takes both a whole map and what an extraction returns, since all it needs is a range whose
// elements unpack into a key and a value.
template <class Taken>
std::vector<std::string> keys_of(const Taken& taken) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : taken) keys.push_back(key);
  return keys;
}
// The names of the chosen values of `section`.
std::vector<std::string> chosen(const JsonObject& section, const RecordRefs& refs) {
  std::vector<std::string> names;
  // Matches by address, not by value. The refs point into `section`, so two records with equal
  // content stay apart, and a pointer to a copy would give no name at all. The outer loop runs
  // over the refs, which makes the result follow the selection's order and name a record twice if
  // it was chosen twice.
  for (const JsonValue* ref : refs) {
    for (const auto& entry : section) {
      if (&entry.value == ref) names.emplace_back(entry.name);
    }
  }
  return names;
}

TEST(JournalSelectionsTest, InstallationSelectionsMatchTheIdTextOnly) {
  const JsonValue records = parse(R"({
    "a": {"installation_id": "ins_A"},
    "b": {"installation_id": "ins_B"},
    "c": {"installation_id": 7},
    "d": {"device_id": "ins_A"},
    "e": {"installation_id": "ins_A", "state": "retired"}})");
  const JsonObject& section = records.as_object();
  // "e" is chosen although it is retired, because the state plays no part here. "d" is left out
  // because it holds the same text under device_id.
  EXPECT_EQ(chosen(section, collect_records_for_installation(section, "ins_A")),
            (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(chosen(section, collect_installation_records_for_id(section, "ins_B")),
            (std::vector<std::string>{"b"}));
  // A number never equals a text, even one that reads the same.
  EXPECT_TRUE(collect_records_for_installation(section, "7").empty());
  // Collecting hands out pointers and removes nothing, so all five records are still there.
  EXPECT_EQ(section.size(), 5u);
}

TEST(JournalSelectionsTest, SamePendingRegistrations) {
  // "approval" and "proof" differ in their state alone, and both states count as pending. The
  // others each miss on one point: "active" on state, "recover" on purpose, "handle" on the key
  // handle, and "no-handle" on having none.
  const JsonValue keys = parse(R"({
    "approval": {"state": "pending_owner_approval", "purpose": "register",
                 "device_id": "d", "installation_id": "i", "pending_key_handle": "h"},
    "proof":    {"state": "pending_proof", "purpose": "register",
                 "device_id": "d", "installation_id": "i", "pending_key_handle": "h"},
    "active":   {"state": "active", "purpose": "register",
                 "device_id": "d", "installation_id": "i", "pending_key_handle": "h"},
    "recover":  {"state": "pending_proof", "purpose": "recover",
                 "device_id": "d", "installation_id": "i", "pending_key_handle": "h"},
    "handle":   {"state": "pending_proof", "purpose": "register",
                 "device_id": "d", "installation_id": "i", "pending_key_handle": "other"},
    "no-handle": {"state": "pending_proof", "purpose": "register",
                  "device_id": "d", "installation_id": "i"}})");
  const JsonObject& section = keys.as_object();
  // The request gives neither a state nor a purpose. Those two conditions come from the selection
  // itself, while the three ids are compared with the request.
  EXPECT_EQ(chosen(section, collect_same_pending_registrations(
                                section, parse(R"({"device_id": "d", "installation_id": "i",
                                                   "pending_key_handle": "h"})"))),
            (std::vector<std::string>{"approval", "proof"}));
  // An absent member equals an absent one (both null).
  EXPECT_EQ(chosen(section, collect_same_pending_registrations(
                                section, parse(R"({"device_id": "d", "installation_id": "i"})"))),
            (std::vector<std::string>{"no-handle"}));
}

TEST(JournalSelectionsTest, TargetScopeAndBindingTests) {
  // "full" carries the four ids that the scopes use, and each other record departs from it in one
  // id: a different lineage, no lineage, a different binding or a different device. A wrong
  // comparison therefore shows up as one particular name. The text is kept as a string because
  // extraction empties the parsed records, and each case needs them whole.
  const std::string text = R"({
    "full":     {"account_device_binding_id": "adb", "installation_lineage_id": "ilg",
                 "device_id": "d", "installation_id": "i"},
    "lineage":  {"account_device_binding_id": "adb", "installation_lineage_id": "other",
                 "device_id": "d", "installation_id": "i"},
    "no-lineage": {"account_device_binding_id": "adb", "device_id": "d", "installation_id": "i"},
    "binding":  {"account_device_binding_id": "adb2", "installation_lineage_id": "ilg",
                 "device_id": "d", "installation_id": "i"},
    "device":   {"account_device_binding_id": "adb", "installation_lineage_id": "ilg",
                 "device_id": "d2", "installation_id": "i"}})";
  struct Case {
    const char* what;
    const char* scope;
    std::vector<std::string> chosen;
  };
  // An id absent from the scope sets no condition, so an empty scope chooses the whole section. An
  // id that is present must be matched: with a lineage in the scope, the record without one is not
  // chosen. An id of the wrong type matches nothing and is not treated as absent.
  const std::vector<Case> cases = {
      {"only a device id", R"({"device_id": "d"})", {"binding", "full", "lineage", "no-lineage"}},
      {"all four ids",
       R"({"account_device_binding_id": "adb", "installation_lineage_id": "ilg",
                           "device_id": "d", "installation_id": "i"})",
       {"full"}},
      {"a parsed scope key (no lineage)",
       R"({"account_device_binding_id": "adb", "device_id": "d", "installation_id": "i"})",
       {"full", "lineage", "no-lineage"}},
      {"an id of another type", R"({"device_id": 1})", {}},
      {"no ids", R"({})", {"binding", "device", "full", "lineage", "no-lineage"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JsonValue records = parse(text);
    const JsonValue scope = parse(c.scope);
    // Collecting comes first, while the section is whole. Its pointers are used up within this
    // statement, before the extraction below changes the section they point into.
    EXPECT_EQ(
        chosen(records.as_object(), collect_records_in_target_scope(records.as_object(), scope)),
        c.chosen);
    // The names are taken before the extraction and then reduced by the expected ones, which gives
    // the exact remainder in its original order.
    std::vector<std::string> kept = names_of(records.as_object());
    std::erase_if(kept,
                  [&](const std::string& name) { return std::ranges::count(c.chosen, name); });
    // Both selections have to agree: extraction must take the same records, in the same order, as
    // collecting chose for this scope.
    EXPECT_EQ(names_of(extract_records_in_target_scope(records.as_object(), scope)), c.chosen);
    EXPECT_EQ(names_of(records.as_object()), kept);
  }
  // The binding test compares exactly three texts and never the lineage.
  JsonValue records = parse(text);
  // "lineage" and "no-lineage" are taken along with "full", since a differing or absent lineage
  // does not matter here. "binding" stays because of adb2, and "device" because of d2.
  EXPECT_EQ(names_of(extract_records_for_binding(records.as_object(), "adb", "d", "i")),
            (std::vector<std::string>{"full", "lineage", "no-lineage"}));
  EXPECT_EQ(names_of(records.as_object()), (std::vector<std::string>{"binding", "device"}));
  JsonObject empty;
  EXPECT_TRUE(extract_records_for_binding(empty, "adb", "d", "i").empty());
  EXPECT_TRUE(empty.empty());
}

// What the selections read of rollout admission's handoff records.
struct Handoff {
  // A type local to this test can be passed to the two handoff extractions, so they must be
  // templates over the map's type. A selection that starts to read another field needs that field
  // here too, or the test stops compiling.
  std::string device_id;
  std::string account_id_hash;
};
using PendingEnrollmentHandoffs = std::map<std::string, Handoff, std::less<>>;

TEST(JournalSelectionsTest, AdmissionHandoffs) {
  // h1 and h4 share both device and account, h2 is the same device under another account, and h3
  // is the one entry of another device.
  const PendingEnrollmentHandoffs all = {
      {"h1", {"d", "acct"}}, {"h2", {"d", "other"}}, {"h3", {"d2", "acct"}}, {"h4", {"d", "acct"}}};
  struct Case {
    const char* what;
    const char* request;
    const char* account;
    std::vector<std::string> taken;
  };
  // The account works as an exception, not as a match: handoffs of the device under any other
  // account are taken, and those of the given account stay. With "acct" that takes h2 and keeps h1
  // and h4. Without an account text nothing is exempt, so all three go. Without a device id text
  // nothing is taken.
  const std::vector<Case> cases = {
      {"another account of the device",
       R"({"device_id": "d"})",
       R"({"account_id_hash": "acct"})",
       {"h2"}},
      {"no account: every handoff of the device",
       R"({"device_id": "d"})",
       R"({})",
       {"h1", "h2", "h4"}},
      {"an account that is no text",
       R"({"device_id": "d"})",
       R"({"account_id_hash": 1})",
       {"h1", "h2", "h4"}},
      {"no device id text", R"({"device_id": 5})", R"({})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PendingEnrollmentHandoffs handoffs = all;
    EXPECT_EQ(keys_of(extract_admission_entries_for_account(handoffs, parse(c.request),
                                                            parse(c.account))),
              c.taken);
    // Taken and kept entries must add up to the original four, so nothing is lost or copied on the
    // way out.
    EXPECT_EQ(handoffs.size() + c.taken.size(), all.size());
    EXPECT_TRUE(handoffs.contains("h3"));
  }
  PendingEnrollmentHandoffs handoffs = all;
  // This form looks at the device alone, so h2 goes with h1 and h4 whatever its account.
  EXPECT_EQ(keys_of(extract_admission_entries_for_device(handoffs, "d")),
            (std::vector<std::string>{"h1", "h2", "h4"}));
  EXPECT_EQ(keys_of(handoffs), (std::vector<std::string>{"h3"}));
  PendingEnrollmentHandoffs none;
  EXPECT_TRUE(extract_admission_entries_for_device(none, "d").empty());
}

TEST(JournalSelectionsTest, AdmissionChallenges) {
  // Builds the six challenges anew on each call, because every extraction below removes entries
  // from the map it is given.
  const auto challenges = [] {
    PendingAdmissionChallenges map;
    const auto add = [&](const char* key, const char* text) { map.emplace(key, parse(text)); };
    add("equal", R"({"device_id": "d", "requested_kind": "prepare",
                     "challenge_expires_at": "2026-01-01T00:00:00Z"})");
    add("later", R"({"device_id": "d", "requested_kind": "enrollment",
                     "challenge_expires_at": "2026-01-01T00:00:01Z"})");
    add("not-a-date", R"({"device_id": "d2", "requested_kind": "prepare",
                          "challenge_expires_at": "tomorrow"})");
    add("number", R"({"device_id": "d", "requested_kind": "enforce",
                      "challenge_expires_at": 1767225601})");
    add("absent", R"({"device_id": "d", "requested_kind": "prepare"})");
    add("earlier", R"({"device_id": "d", "requested_kind": "prepare",
                       "challenge_expires_at": "2025-12-31T23:59:59Z"})");
    return map;
  };
  PendingAdmissionChallenges map = challenges();
  const DateTime now = parse_rfc3339("2026-01-01T00:00:00Z").value();
  // The limit is inclusive: "equal" expires exactly at `now` and is taken, while "later", one
  // second on, stays. A challenge whose expiry is missing, is a number or cannot be read as a date
  // counts as expired, so it cannot remain pending for good.
  EXPECT_EQ(keys_of(extract_expired_admission_challenges(map, now)),
            (std::vector<std::string>{"absent", "earlier", "equal", "not-a-date", "number"}));
  EXPECT_EQ(keys_of(map), (std::vector<std::string>{"later"}));

  struct Case {
    const char* device;
    AdmissionKind kind;
    std::vector<std::string> taken;
  };
  // Device and kind must both match. The expiry has no influence: "absent", "earlier" and "equal"
  // leave together because all three are prepare challenges of "d".
  for (const Case& c :
       std::vector<Case>{{"d", AdmissionKind::kPrepare, {"absent", "earlier", "equal"}},
                         {"d", AdmissionKind::kEnforce, {"number"}},
                         {"d2", AdmissionKind::kPrepare, {"not-a-date"}},
                         {"d2", AdmissionKind::kEnrollment, {}}}) {
    SCOPED_TRACE(admission_kind_name(c.kind));
    PendingAdmissionChallenges of_kind = challenges();
    EXPECT_EQ(keys_of(extract_admission_records_of_kind(of_kind, c.device, c.kind)), c.taken);
    EXPECT_EQ(of_kind.size() + c.taken.size(), 6u);
  }
  PendingAdmissionChallenges none;
  EXPECT_TRUE(extract_expired_admission_challenges(none, now).empty());
}

TEST(JournalRecordsTest, SectionEditsAndKeyRecordLookups) {
  JsonValue record = parse(R"({"staged_bundles": {}, "not_object": [1],
    "installation_records": {"a": {"installation_id": "i"}, "b": {"installation_id": "i"},
                             "c": {"installation_id": "j"}},
    "key_records": {"k1": {"provider_key_name": "p1"}, "k2": {"provider_key_name": "p2"},
                    "k3": {"provider_key_name": "p2"}}})");
  // A reference into `record`, so the edits below build on each other and later checks see what
  // earlier ones left behind.
  JsonObject& fields = record.as_object();
  // The section "created" does not exist yet; the insert makes it and then puts "x" in it.
  EXPECT_TRUE(insert_into_object_section(fields, "created", "x", JsonValue("v")));
  EXPECT_EQ(fields.find("created")->find("x")->as_string(), "v");
  // "not_object" holds an array. It is refused as a conflict instead of being replaced by an
  // object, and ensure_object_section below refuses it as well.
  EXPECT_EQ(insert_into_object_section(fields, "not_object", "x", JsonValue("v")).error(),
            JournalCommitOutcome::kConflict);
  EXPECT_FALSE(ensure_object_section(fields, "not_object"));
  EXPECT_TRUE(ensure_object_section(fields, "ensured").value()->empty());
  // Removing from a section that is absent fails, while an empty section succeeds with nothing to
  // remove.
  EXPECT_FALSE(remove_scoped_section_records(fields, "absent", parse("{}")));
  EXPECT_TRUE(remove_scoped_section_records(fields, "staged_bundles", parse("{}")));

  CredentialTargetDeliveryTransition transition;
  transition.minimum_delivery_mode = "envelope_enforced";
  // Two records of one installation, none of another, an id that is no text.
  for (const char* floor : {R"({"installation_id": "i"})", R"({"installation_id": "z"})",
                            R"({"installation_id": 1})"}) {
    // Exactly one installation record has to match. "i" fits both "a" and "b", "z" fits none, and
    // the number 1 is not an id text, so each ends in a conflict.
    transition.credential_target_envelope_floor = parse(floor).as_object();
    EXPECT_EQ(set_installation_minimum_delivery_mode(fields, transition).error(),
              JournalCommitOutcome::kConflict)
        << floor;
  }
  transition.credential_target_envelope_floor = parse(R"({"installation_id": "j"})").as_object();
  // "j" belongs to "c" alone, so the mode is written into that record.
  EXPECT_TRUE(set_installation_minimum_delivery_mode(fields, transition));
  EXPECT_EQ(
      fields.find("installation_records")->find("c")->find("minimum_delivery_mode")->as_string(),
      "envelope_enforced");

  // The first record of the name in map-key order.
  JsonObject& keys = fields.find("key_records")->as_object();
  EXPECT_EQ(find_key_record_by_provider_name(keys, "p2").value(), keys.find("k2")->if_object());
  EXPECT_FALSE(find_key_record_by_provider_name(keys, "p3"));
  // Removes the first match, k2, and stops there: k3 has the same provider name and stays. A name
  // that no record has is a failure, as the last check shows.
  EXPECT_TRUE(remove_key_record_by_provider_name(fields, "p2"));
  EXPECT_EQ(names_of(keys), (std::vector<std::string>{"k1", "k3"}));
  EXPECT_FALSE(remove_key_record_by_provider_name(fields, "p9"));
}

}  // namespace
}  // namespace tessaryn::journal
