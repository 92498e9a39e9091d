// validate_journal_semantics over single edits of the baseline record: one
// table per family, one row per violation in the order the checks meet them,
// and the edges that must pass.

#include <gtest/gtest.h>

#include "journal/semantics/journal_semantics.h"
#include "semantics_test_support.h"

namespace tessaryn::testing {
namespace {

using F = JournalFixture;

// Applies one edit to a fresh baseline record, validates the whole slot and compares the text of
// the violation, where "" means a pass. The tables run through expect_rows and judge, so no edit
// carries over from one row to the next. Validation answers with a single violation, so an edit
// has to keep the earlier checks satisfied or their message appears instead. That is why the
// helpers rename map keys, refresh digests or drop whole groups of maps along with the member
// under test. The last tests cover dates at the end of the range and that validation leaves its
// input unchanged.
std::string judge(const SemanticRow& row) {
  JsonValue slot = F::baseline();
  row.edit(F::record(slot));
  return answer(journal::validate_journal_semantics(slot));
}

// EXPECT_EQ does not stop the loop, so one wrong row does not hide those after it, and the row's
// name identifies it in the output.
void expect_rows(const std::vector<SemanticRow>& rows) {
  for (const SemanticRow& row : rows) {
    EXPECT_EQ(judge(row), row.violation) << row.name;
  }
}

const std::string kOtherInstallation = "ins_OtherInstallation00000";
const std::string kOtherBinding = "adb_OtherBinding0000000000";
const std::string kOtherLineage = "ilg_OtherLineage0000000000";
const std::string kDate9999 = "9999-12-31T23:59:59Z";

// The device is fixed to F::kDevice. Rows about another device have to spell out their map key
// themselves.
std::string scope_key(std::string_view binding, std::string_view installation) {
  return fmt::format("binding={}|device={}|installation={}", binding, F::kDevice, installation);
}

// A copy of the baseline's active key under another provider name.
JsonValue key_like_active(std::string_view state, std::string_view name_suffix) {
  // The copy keeps the active key's key_id, binding and installation. A caller that adds it beside
  // the original must change key_id, unless a clash of ids is what the row tests.
  JsonValue slot = F::baseline();
  JsonValue key = copy(at(F::record(slot), {"key_records", F::kKeyRecordKey}));
  put(key, {"state"}, text(state));
  put(key, {"provider_key_name"}, text(fmt::format("Tessaryn.Phase9.Credential.{}", name_suffix)));
  return key;
}

// With binding, lineage and key_id gone, the handle is what identifies the record. Store it under
// unbound_pending_key_name with the same handle, or the map key will not match the value.
JsonValue unbound_pending_key(std::string_view state, std::string_view handle,
                              std::string_view name_suffix) {
  JsonValue key = key_like_active(state, name_suffix);
  drop(key, {"account_device_binding_id"});
  drop(key, {"installation_lineage_id"});
  drop(key, {"key_id"});
  put(key, {"pending_key_handle"}, text(handle));
  return key;
}

// There is no binding= part because the record it names has no binding.
std::string unbound_pending_key_name(std::string_view handle) {
  return fmt::format("device={}|installation={}|pending={}", F::kDevice, F::kInstallation, handle);
}

// The three maps go together, since dropping one alone is reported as an incomplete triplet. Rows
// that change the current installation or its key use this so that the authority checks do not
// answer before the rule under test.
void drop_authority(JsonValue& r) {
  drop(r, {"credential_target_envelope_floors"});
  drop(r, {"managed_online_freshness_completions"});
  drop(r, {"credential_target_delivery_anchors"});
}

// The three authority entries, by role.
JsonValue& floor_of(JsonValue& r) {
  // This and the accessors below return references into r, so edits through them change the record
  // under test. They look up the baseline's map keys and must be called before a row renames or
  // drops those entries.
  return at(r, {"credential_target_envelope_floors", F::kScopeKey});
}
JsonValue& completion_of(JsonValue& r) {
  return at(r, {"managed_online_freshness_completions", F::kScopeKey});
}
JsonValue& anchor_of(JsonValue& r) {
  return at(r, {"credential_target_delivery_anchors", F::kScopeKey});
}
JsonValue& current_of(JsonValue& r) {
  return at(r, {"installation_records", F::kCurrentRecordKey});
}
JsonValue& retired_of(JsonValue& r) {
  return at(r, {"installation_records", F::kRetiredRecordKey});
}

// Replaces the floor's generations with one copy of the baseline's first element per id, in the
// order given and without sorting or removing repeats. The digests are then recomputed, so that a
// well-ordered list passes and a bad one fails for its order or its repeats.
void set_generations(JsonValue& r, std::initializer_list<std::string_view> target_ids) {
  JsonValue& floor = floor_of(r);
  // The element is copied out because the put below replaces the array it lives in.
  const JsonValue element = copy(floor.find("target_generations")->as_array()[0]);
  json::JsonArray generations;
  for (const std::string_view id : target_ids) {
    JsonValue next = copy(element);
    put(next, {"target_id"}, text(id));
    generations.push_back(std::move(next));
  }
  put(floor, {"target_generations"}, JsonValue(std::move(generations)));
  // refresh_digests works on a slot, while a row receives just the record, so the record is
  // wrapped in a temporary slot and copied back.
  JsonValue slot(json::JsonObject{});
  put(slot, {"journal_record"}, copy(r));
  F::refresh_digests(slot);
  // This replaces the whole record, so references taken into r earlier, floor among them, must not
  // be used after it.
  r = copy(F::record(slot));
}

// The anchor in another authority state, without the staged bundle where
// that state allows none.
void make_state(JsonValue& r, std::string_view state) {
  put(anchor_of(r), {"authority_state"}, text(state));
  // A staged bundle left beside an enforced, rolled_back or recovered anchor is reported as
  // unexpected, which would hide the later rules for those states.
  if (state != "prepared") drop(r, {"staged_bundles", F::kStagedKey});
}

// The scope's delivery record in legacy mode.
void make_delivery_legacy(JsonValue& r) {
  JsonValue& delivery = at(r, {"delivery_records", F::kScopeKey});
  put(delivery, {"delivery_mode"}, text("legacy_plaintext"));
  drop(delivery, {"transition_id"});
  drop(delivery, {"prepare_receipt_digest"});
}

// Builds the full recovered form: anchor state, no staged bundle, legacy delivery and the two
// recovery source members. The argument is weighed against the proof's issue at
// 2026-01-01T00:00:00Z: an expiry at that second passes, and one at 00:00:01 is reported as a
// recovery that predates the expiry.
void make_recovered(JsonValue& r, std::string_view prepare_expires_at) {
  make_state(r, "recovered");
  make_delivery_legacy(r);
  put(anchor_of(r), {"recovery_source_prepare_expires_at"}, text(prepare_expires_at));
  put(anchor_of(r), {"recovery_source_envelope_digest"},
      copy(*floor_of(r).find("envelope_digest")));
}

// The rows below rest on this. If the baseline itself broke a rule, they would report that
// violation instead of their own.
TEST(JournalFixture, TheBaselinePassesTheContractAndTheSemantics) {
  const JsonValue slot = F::baseline();
  EXPECT_EQ(F::contract_failure(slot), "");
  EXPECT_EQ(answer(journal::validate_journal_semantics(slot)), "");
}

TEST(JournalFixture, ASuccessorPassesTheContract) {
  const JsonValue slot = F::successor(F::baseline());
  EXPECT_EQ(F::contract_failure(slot), "");
}

// A record of the wrong type, a missing record and a document that is not an object end in the
// same message, so a caller cannot tell them apart by text.
TEST(JournalSemantics, TheSlotDocumentMustHoldARecordObject) {
  JsonValue slot = F::baseline();
  put(slot, {"journal_record"}, json::JsonValue::from_u64(1));
  EXPECT_EQ(answer(journal::validate_journal_semantics(slot)), "journal journal_record is invalid");
  drop(slot, {"journal_record"});
  EXPECT_EQ(answer(journal::validate_journal_semantics(slot)), "journal journal_record is invalid");
  EXPECT_EQ(answer(journal::validate_journal_semantics(JsonValue())),
            "journal journal_record is invalid");
}

TEST(JournalSemantics, ProfileKeysetFloorCredentialFloorsAndKeyRecords) {
  expect_rows({
      {"floor missing", [](JsonValue& r) { drop(r, {"profile_keyset_floor"}); },
       "profile keyset floor is missing"},
      {"floor state of another case",
       [](JsonValue& r) {
         // The value differs from the valid one only in its capital letter, so states are compared
         // exactly.
         put(r, {"profile_keyset_floor", "state"}, text("Present"));
       },
       "profile keyset floor state is invalid"},
      {"floor not an object",
       [](JsonValue& r) { put(r, {"profile_keyset_floor"}, text("present")); },
       "profile keyset floor state is invalid"},
      {"absent floor passes whatever else it holds",
       [](JsonValue& r) {
         // The keyset is dropped while keyset_version stays behind, and the floor still passes,
         // because the state "absent" ends the check. The same drop under a present floor fails in
         // the next row.
         put(r, {"profile_keyset_floor", "state"}, text("absent"));
         drop(r, {"profile_keyset_floor", "profile_keyset"});
       },
       ""},
      {"present floor without keyset",
       [](JsonValue& r) {
         drop(r, {"profile_keyset_floor", "profile_keyset"});
       },
       "profile keyset floor bytes are missing"},
      {"floor version differs from the signed payload",
       [](JsonValue& r) {
         // Only the floor's own copy of the version changes. The signed payload still says 3, and
         // the two must agree.
         put(r, {"profile_keyset_floor", "keyset_version"}, number(4));
       },
       "profile keyset floor bytes mismatch"},
      {"floor version 3.0 is not 3",
       [](JsonValue& r) {
         put(r, {"profile_keyset_floor", "keyset_version"}, JsonValue::from_double(3.0));
       },
       "profile keyset floor bytes mismatch"},
      {"floor version absent on both sides: the digest decides",
       [](JsonValue& r) {
         // Two absent versions count as equal, so the comparison of versions passes. Removing the
         // payload's copy also changes the keyset's bytes, though, so the digest has to be
         // refreshed below or the row would fail with a bytes mismatch.
         drop(r, {"profile_keyset_floor", "keyset_version"});
         drop(r, {"profile_keyset_floor", "profile_keyset", "signed_transcript", "payload",
                  "keyset_version"});
         JsonValue slot(json::JsonObject{});
         put(slot, {"journal_record"}, copy(r));
         F::refresh_digests(slot);
         r = copy(F::record(slot));
       },
       ""},
      {"keyset bytes changed",
       [](JsonValue& r) {
         // The versions still agree here. What no longer fits is the digest, which is left as it
         // was for the old bytes.
         put(r, {"profile_keyset_floor", "profile_keyset", "signature"},
             text(std::string(86, 't')));
       },
       "profile keyset floor bytes mismatch"},
      {"keyset holds a null",
       [](JsonValue& r) {
         // A value that cannot be put into canonical form is reported with its own message, not as
         // a mismatch. The next row shows that a float is refused even when it is a whole number
         // such as 1.0.
         put(r, {"profile_keyset_floor", "profile_keyset", "extra"}, JsonValue());
       },
       "null is outside the Phase 9 cryptographic subset"},
      {"keyset holds a float",
       [](JsonValue& r) {
         put(r, {"profile_keyset_floor", "profile_keyset", "schema_version"},
             JsonValue::from_double(1.0));
       },
       "number is outside the Phase 9 cryptographic subset"},
      {"credential floors missing", [](JsonValue& r) { drop(r, {"credential_floors"}); },
       "journal credential_floors is invalid"},
      {"credential floors an array",
       [](JsonValue& r) { put(r, {"credential_floors"}, JsonValue(json::JsonArray{})); },
       "journal credential_floors is invalid"},
      {"credential floor without binding",
       [](JsonValue& r) {
         drop(r, {"credential_floors", F::kMemberKey, "account_device_binding_id"});
       },
       "journal account_device_binding_id is invalid"},
      {"credential floor device a number",
       [](JsonValue& r) {
         // A member of the wrong type gets the same message as a missing one.
         put(r, {"credential_floors", F::kMemberKey, "device_id"}, number(1));
       },
       "journal device_id is invalid"},
      {"credential floor without member",
       [](JsonValue& r) {
         drop(r, {"credential_floors", F::kMemberKey, "member_id"});
       },
       "journal member_id is invalid"},
      {"credential floor of another device than its key",
       [](JsonValue& r) {
         // The new value is valid text, but the entry stays under the map key that names the old
         // device.
         put(r, {"credential_floors", F::kMemberKey, "device_id"}, text("device-2"));
       },
       "duplicate or mismatched journal semantic key"},
      {"key record without provider name",
       [](JsonValue& r) {
         drop(r, {"key_records", F::kKeyRecordKey, "provider_key_name"});
       },
       "journal provider_key_name is invalid"},
      {"two keys with one provider name",
       [](JsonValue& r) {
         // The suffix reproduces the baseline's provider name. The state "retired" and a new
         // key_id keep the rules on current keys and server key ids from applying, which leaves
         // the name as the only clash.
         JsonValue key = key_like_active("retired", "PPPPPPPPPPPPPPPPPPPPPP");
         put(key, {"key_id"}, text("key_BBBBBBBBBBBBBBBBBBBBBB"));
         put(r,
             {"key_records",
              scope_key(F::kBinding, F::kInstallation) + "|key=key_BBBBBBBBBBBBBBBBBBBBBB"},
             std::move(key));
       },
       "duplicate journal provider key name"},
      {"two keys with one pending handle",
       [](JsonValue& r) {
         // The active key is filed under its key id, so it can take a handle without a change of
         // map key. The pending key then repeats that handle under a map key of its own.
         put(r, {"key_records", F::kKeyRecordKey, "pending_key_handle"},
             text("pkh_AAAAAAAAAAAAAAAAAAAAAA"));
         put(r, {"key_records", unbound_pending_key_name("pkh_AAAAAAAAAAAAAAAAAAAAAA")},
             unbound_pending_key("allocation_pending", "pkh_AAAAAAAAAAAAAAAAAAAAAA",
                                 "QQQQQQQQQQQQQQQQQQQQQQ"));
       },
       "duplicate journal pending key handle"},
      {"two keys with one server key id",
       [](JsonValue& r) {
         // The key_id is left as copied. Dropping the binding gives the record a map key without
         // the binding= part, and that is what lets two records with one key id stand side by side
         // in the map.
         JsonValue key = key_like_active("retired", "QQQQQQQQQQQQQQQQQQQQQQ");
         drop(key, {"account_device_binding_id"});
         put(r,
             {"key_records", fmt::format("device={}|installation={}|key={}", F::kDevice,
                                         F::kInstallation, F::kKeyId)},
             std::move(key));
       },
       "duplicate journal server key id"},
      {"active and recovery_required keys of one installation",
       [](JsonValue& r) {
         // recovery_required counts as a current state beside active. The new key_id and provider
         // name keep the duplicate checks quiet.
         JsonValue key = key_like_active("recovery_required", "QQQQQQQQQQQQQQQQQQQQQQ");
         put(key, {"key_id"}, text("key_BBBBBBBBBBBBBBBBBBBBBB"));
         put(r,
             {"key_records",
              scope_key(F::kBinding, F::kInstallation) + "|key=key_BBBBBBBBBBBBBBBBBBBBBB"},
             std::move(key));
       },
       "multiple current keys for device installation"},
      {"two unbound pending keys of one installation",
       [](JsonValue& r) {
         // allocation_pending and pending_owner_approval fall under one limit: the two records
         // share neither handle nor provider name, and the installation still has one pending key
         // too many.
         put(r, {"key_records", unbound_pending_key_name("pkh_AAAAAAAAAAAAAAAAAAAAAA")},
             unbound_pending_key("allocation_pending", "pkh_AAAAAAAAAAAAAAAAAAAAAA",
                                 "QQQQQQQQQQQQQQQQQQQQQQ"));
         put(r, {"key_records", unbound_pending_key_name("pkh_BBBBBBBBBBBBBBBBBBBBBB")},
             unbound_pending_key("pending_owner_approval", "pkh_BBBBBBBBBBBBBBBBBBBBBB",
                                 "RRRRRRRRRRRRRRRRRRRRRR"));
       },
       "multiple pending keys for device installation"},
      {"one active and one pending_proof key pass",
       [](JsonValue& r) {
         // Current and pending keys are counted separately, so one of each is allowed. This record
         // has both a key_id and a handle, and its state decides that it is filed under pending=.
         JsonValue key = key_like_active("pending_proof", "QQQQQQQQQQQQQQQQQQQQQQ");
         put(key, {"key_id"}, text("key_BBBBBBBBBBBBBBBBBBBBBB"));
         put(key, {"pending_key_handle"}, text("pkh_AAAAAAAAAAAAAAAAAAAAAA"));
         put(r,
             {"key_records",
              scope_key(F::kBinding, F::kInstallation) + "|pending=pkh_AAAAAAAAAAAAAAAAAAAAAA"},
             std::move(key));
       },
       ""},
  });
}

TEST(JournalSemantics, SharedAccessRules) {
  expect_rows({
      {"impossible calendar date",
       [](JsonValue& r) { put(floor_of(r), {"refresh_after"}, text("2026-02-30T00:00:00Z")); },
       "credential target refresh_after is invalid"},
      {"a date without a time",
       [](JsonValue& r) { put(completion_of(r), {"completed_at"}, text("2026-01-01")); },
       "credential target completed_at is invalid"},
      {"inventory entry of the device under another binding",
       [](JsonValue& r) {
         // The entry is renamed to match its new binding, so its map key is right. What is left is
         // one device that appears with two bindings across the maps.
         put(r, {"credential_inventory", F::kMemberKey, "account_device_binding_id"},
             text(kOtherBinding));
         rekey(r, "credential_inventory", F::kMemberKey,
               fmt::format("binding={}|device={}|member=mem_AAAAAAAAAAAAAAAAAAAAAA", kOtherBinding,
                           F::kDevice));
       },
       "conflicting current account binding for device"},
      {"staged bundle of the installation under another lineage",
       [](JsonValue& r) {
         // The new transition gives the second bundle a map key of its own, so it adds to the
         // baseline's bundle instead of replacing it. Both belong to one installation, and only
         // the lineage disagrees.
         JsonValue staged = copy(at(r, {"staged_bundles", F::kStagedKey}));
         put(staged, {"transition_id"}, text("trs_BBBBBBBBBBBBBBBBBBBBBB"));
         put(staged, {"installation_lineage_id"}, text(kOtherLineage));
         put(r, {"staged_bundles", F::kScopeKey + "|transition=trs_BBBBBBBBBBBBBBBBBBBBBB"},
             std::move(staged));
       },
       "current installation lineage mismatch"},
      {"authority anchors missing",
       [](JsonValue& r) { drop(r, {"credential_target_delivery_anchors"}); },
       "credential target authority triplet is incomplete"},
      {"authority floors null",
       [](JsonValue& r) { put(r, {"credential_target_envelope_floors"}, JsonValue()); },
       "credential target envelope floors are invalid"},
      {"freshness completions an array",
       [](JsonValue& r) {
         // A map that is present but of the wrong type is named in the message, whereas a missing
         // one is reported as an incomplete triplet.
         put(r, {"managed_online_freshness_completions"}, JsonValue(json::JsonArray{}));
       },
       "managed online freshness completions are invalid"},
      {"delivery anchors a text",
       [](JsonValue& r) { put(r, {"credential_target_delivery_anchors"}, text("{}")); },
       "credential target delivery anchors are invalid"},
      {"admission anchors missing",
       [](JsonValue& r) { drop(r, {"rollout_admission_completion_anchors"}); },
       "rollout admission floor/anchor pair is incomplete"},
      {"admission floors an array",
       [](JsonValue& r) { put(r, {"rollout_admission_floors"}, JsonValue(json::JsonArray{})); },
       "rollout admission floors are invalid"},
      {"admission anchors null",
       [](JsonValue& r) { put(r, {"rollout_admission_completion_anchors"}, JsonValue()); },
       "rollout admission completion anchors are invalid"},
      {"pointer names no installation",
       [](JsonValue& r) { put(r, {"current_installation_id"}, text(kOtherInstallation)); },
       "current installation record is missing"},
      {"two current records for the pointer",
       [](JsonValue& r) {
         // The copy goes under device-2 in both value and map key, so it breaks neither the key
         // rule nor the limit of one current installation per device. The pointer holds just an
         // installation id, and that now matches two current records.
         JsonValue other = copy(current_of(r));
         put(other, {"device_id"}, text("device-2"));
         put(r,
             {"installation_records",
              fmt::format("device=device-2|installation={}", F::kInstallation)},
             std::move(other));
       },
       "current installation record is ambiguous"},
  });
}

TEST(JournalSemantics, SemanticMapKeys) {
  // Makes an edit that changes one identity member and leaves the map key as it was, so that the
  // key computed from the value no longer matches the stored one.
  const auto mismatch = [](std::string_view map, std::string key, std::string_view member,
                           std::string_view value) {
    // The lambda runs after this call has returned, so it captures by value. The key is copied as
    // a string, but map, member and value are views and must refer to literals or constants that
    // outlive the table.
    return [=](JsonValue& r) { put(r, {map, key, member}, text(value)); };
  };
  constexpr std::string_view kMismatch = "duplicate or mismatched journal semantic key";
  expect_rows({
      {"manifest floor", mismatch("manifest_floors", F::kConnectionKey, "device_id", "device-2"),
       kMismatch},
      {"manifest floor without connection",
       [](JsonValue& r) {
         drop(r, {"manifest_floors", F::kConnectionKey, "connection_id"});
       },
       "journal connection_id is invalid"},
      {"routing floor",
       mismatch("routing_floors", F::kCatalogKey, "catalog_id", "cat_BBBBBBBBBBBBBBBBBBBBBB"),
       kMismatch},
      {"bundle floor",
       mismatch("bundle_floors", F::kScopeKey, "installation_id", kOtherInstallation), kMismatch},
      {"credential inventory",
       mismatch("credential_inventory", F::kMemberKey, "member_id", "mem_BBBBBBBBBBBBBBBBBBBBBB"),
       kMismatch},
      {"manifest inventory",
       mismatch("manifest_inventory", F::kConnectionKey, "account_device_binding_id",
                kOtherBinding),
       kMismatch},
      {"routing inventory", mismatch("routing_inventory", F::kCatalogKey, "device_id", "Device-1"),
       kMismatch},
      {"installation record differing only in letter case",
       mismatch("installation_records", F::kCurrentRecordKey, "device_id", "Device-1"), kMismatch},
      {"active key stored under its pending handle",
       [](JsonValue& r) {
         // An active key is filed under its key_id even when it also has a handle. Compare the
         // pending_proof row in the previous table, where a record with both members is filed
         // under the handle and passes.
         put(r, {"key_records", F::kKeyRecordKey, "pending_key_handle"},
             text("pkh_AAAAAAAAAAAAAAAAAAAAAA"));
         rekey(r, "key_records", F::kKeyRecordKey,
               scope_key(F::kBinding, F::kInstallation) + "|pending=pkh_AAAAAAAAAAAAAAAAAAAAAA");
       },
       kMismatch},
      {"bound key stored without its binding",
       [](JsonValue& r) {
         // The mirror of the unbound form: a record that has a binding must show it in its map
         // key.
         rekey(r, "key_records", F::kKeyRecordKey,
               fmt::format("device={}|installation={}|key={}", F::kDevice, F::kInstallation,
                           F::kKeyId));
       },
       kMismatch},
      {"pending key without a handle",
       [](JsonValue& r) {
         // The record is stored complete and then loses its handle. A pending state needs that
         // member to compute the map key, so its absence is reported before the keys can be
         // compared.
         put(r, {"key_records", unbound_pending_key_name("pkh_AAAAAAAAAAAAAAAAAAAAAA")},
             unbound_pending_key("pending_proof", "pkh_AAAAAAAAAAAAAAAAAAAAAA",
                                 "QQQQQQQQQQQQQQQQQQQQQQ"));
         drop(r, {"key_records", unbound_pending_key_name("pkh_AAAAAAAAAAAAAAAAAAAAAA"),
                  "pending_key_handle"});
       },
       "journal pending_key_handle is invalid"},
      {"delivery record", mismatch("delivery_records", F::kScopeKey, "device_id", "device-2"),
       kMismatch},
      {"staged bundle",
       mismatch("staged_bundles", F::kStagedKey, "transition_id", "trs_BBBBBBBBBBBBBBBBBBBBBB"),
       kMismatch},
      {"second bundle floor of the installation under another binding",
       [](JsonValue& r) {
         // Value and map key agree, so the entry is sound by itself. The violation lies between
         // the two entries, which tie one installation to two bindings.
         JsonValue floor = copy(at(r, {"bundle_floors", F::kScopeKey}));
         put(floor, {"account_device_binding_id"}, text(kOtherBinding));
         put(r, {"bundle_floors", scope_key(kOtherBinding, F::kInstallation)}, std::move(floor));
       },
       "multiple account bindings for device installation"},
      {"second delivery record of the installation under another binding",
       [](JsonValue& r) {
         // The same rule applied within delivery_records, where the earlier row used
         // bundle_floors.
         JsonValue delivery = copy(at(r, {"delivery_records", F::kScopeKey}));
         put(delivery, {"account_device_binding_id"}, text(kOtherBinding));
         put(r, {"delivery_records", scope_key(kOtherBinding, F::kInstallation)},
             std::move(delivery));
       },
       "multiple account bindings for device installation"},
  });
}

TEST(JournalSemantics, RolloutAdmissionAndAccountState) {
  // Writes one value at the same path into the floor and its anchor. The pair stays equal, so the
  // checks that come after the comparison of floor and anchor can be reached. It does not rename
  // the map key, so a change to account, device, installation or stage also needs rekey_both.
  const auto both = [](JsonValue& r, const std::string& key, Path path, const JsonValue& value) {
    put(r, {"rollout_admission_floors", key}, copy(at(r, {"rollout_admission_floors", key})));
    JsonValue& floor = at(r, {"rollout_admission_floors", key});
    JsonValue& anchor = at(r, {"rollout_admission_completion_anchors", key});
    put(floor, path, copy(value));
    put(anchor, path, copy(value));
  };
  // Both maps must move together, because a key found in only one of them is reported as differing
  // keysets. Call both first: it finds the entries under their old key.
  const auto rekey_both = [](JsonValue& r, const std::string& from, const std::string& to) {
    rekey(r, "rollout_admission_floors", from, to);
    rekey(r, "rollout_admission_completion_anchors", from, to);
  };
  expect_rows({
      {"anchor missing for a floor",
       [](JsonValue& r) {
         drop(r, {"rollout_admission_completion_anchors", F::kPrepareStageKey});
       },
       "rollout admission floor/anchor keysets differ"},
      {"floor of another device than its key",
       [](JsonValue& r) {
         // Floor and anchor now differ as well, yet the map key is what gets reported, so the
         // scope of a key is checked before the values are compared.
         put(r, {"rollout_admission_floors", F::kEnrollmentStageKey, "device_id"},
             text("device-2"));
       },
       "rollout admission map key does not match value scope"},
      {"anchor without stage",
       [](JsonValue& r) {
         // The stage in the map key comes from requested_kind. The anchor's key is computed from
         // the anchor's own members, so an intact floor does not make up for the gap.
         drop(r,
              {"rollout_admission_completion_anchors", F::kEnrollmentStageKey, "requested_kind"});
       },
       "journal requested_kind is invalid"},
      {"admission for another installation",
       [&](JsonValue& r) {
         // Values and map keys are moved together, so the pair is consistent in itself and fails
         // only against current_installation_id.
         both(r, F::kEnrollmentStageKey, {"installation_id"}, text(kOtherInstallation));
         rekey_both(r, F::kEnrollmentStageKey,
                    fmt::format("account={}|device={}|installation={}|stage=enrollment",
                                F::kAccountHash, F::kDevice, kOtherInstallation));
       },
       "rollout admission state is not for current installation"},
      {"anchor of another outcome",
       [](JsonValue& r) {
         // The outcome is not part of the map key, so the key check passes and the comparison of
         // floor and anchor finds the difference.
         put(r, {"rollout_admission_completion_anchors", F::kEnrollmentStageKey, "outcome"},
             text("not_admitted"));
       },
       "rollout admission floor/anchor values differ"},
      {"revision 4.0 beside 4",
       [](JsonValue& r) {
         // The values are numerically equal, but an integer and a float do not count as the same
         // value here either.
         put(r,
             {"rollout_admission_completion_anchors", F::kEnrollmentStageKey, "authority_revision"},
             JsonValue::from_double(4.0));
       },
       "rollout admission floor/anchor values differ"},
      {"two floors of one stage",
       [&](JsonValue& r) {
         // The 43 letters stand for a second account, so the copied enrollment entry gets a map
         // key of its own. One enrollment is allowed in total, not one per account. Two accounts
         // are now present too, but the repeated stage is reported first.
         const std::string other =
             fmt::format("account={}|device={}|installation={}|stage=enrollment",
                         std::string(43, 'g'), F::kDevice, F::kInstallation);
         put(r, {"rollout_admission_floors", other},
             copy(at(r, {"rollout_admission_floors", F::kEnrollmentStageKey})));
         put(r, {"rollout_admission_completion_anchors", other},
             copy(at(r, {"rollout_admission_completion_anchors", F::kEnrollmentStageKey})));
         both(r, other, {"account_id_hash"}, text(std::string(43, 'g')));
       },
       "duplicate rollout admission stage"},
      {"admission of another device",
       [&](JsonValue& r) {
         // The installation is still the one the pointer names, so that check passes, and the
         // comparison with the installation record's device fails.
         both(r, F::kEnrollmentStageKey, {"device_id"}, text("device-2"));
         rekey_both(r, F::kEnrollmentStageKey,
                    fmt::format("account={}|device=device-2|installation={}|stage=enrollment",
                                F::kAccountHash, F::kInstallation));
       },
       "rollout admission device does not match current installation"},
      {"admission without observation",
       [](JsonValue& r) {
         // Dropped from both sides so that floor and anchor still agree. Dropped from one, it
         // would be reported as a difference between them.
         drop(r, {"rollout_admission_floors", F::kEnrollmentStageKey, "installation_observation"});
         drop(r, {"rollout_admission_completion_anchors", F::kEnrollmentStageKey,
                  "installation_observation"});
       },
       "rollout admission observation is missing"},
      {"observation of another installation",
       [&](JsonValue& r) {
         // The entry's own installation_id and map key stay correct; only the copy inside the
         // observation names another installation.
         both(r, F::kEnrollmentStageKey, {"installation_observation", "installation_id"},
              text(kOtherInstallation));
       },
       "rollout admission observation installation mismatch"},
      {"stages of two accounts",
       [&](JsonValue& r) {
         // Only the prepare stage moves, and enrollment keeps the baseline's account. Each stage
         // still occurs once, so the duplicate rule is met and the mixed accounts are what is left
         // to report.
         const std::string other = fmt::format("account={}|device={}|installation={}|stage=prepare",
                                               std::string(43, 'g'), F::kDevice, F::kInstallation);
         both(r, F::kPrepareStageKey, {"account_id_hash"}, text(std::string(43, 'g')));
         rekey_both(r, F::kPrepareStageKey, other);
       },
       "rollout admission account scope mismatch"},
      {"account state without a current installation",
       [](JsonValue& r) {
         drop_authority(r);
         drop(r, {"rollout_admission_floors"});
         drop(r, {"rollout_admission_completion_anchors"});
         // key_records is not in this list, so the baseline's key is still there. That one record
         // is enough to count as account state, which then needs an installation record.
         for (const std::string_view map :
              {"credential_floors", "manifest_floors", "routing_floors", "bundle_floors",
               "credential_inventory", "manifest_inventory", "routing_inventory",
               "delivery_records", "staged_bundles", "installation_records"}) {
           put(r, {map}, empty_object());
         }
       },
       "journal account state lacks current installation"},
      {"genesis form passes",
       [](JsonValue& r) {
         // The difference from the previous row is that key_records is emptied too. With no
         // account state left, a pointer that has no installation record behind it is accepted.
         drop_authority(r);
         drop(r, {"rollout_admission_floors"});
         drop(r, {"rollout_admission_completion_anchors"});
         for (const std::string_view map :
              {"credential_floors", "manifest_floors", "routing_floors", "bundle_floors",
               "credential_inventory", "manifest_inventory", "routing_inventory",
               "delivery_records", "staged_bundles", "installation_records", "key_records"}) {
           put(r, {map}, empty_object());
         }
       },
       ""},
      {"a current record of another installation",
       [](JsonValue& r) {
         // Turns a copy of the tombstone into a current record. A device of its own avoids the
         // limit of one current installation per device, so the violation is that a current record
         // exists for an installation the pointer does not name.
         JsonValue other = copy(retired_of(r));
         put(other, {"device_id"}, text("device-2"));
         put(other, {"installation_id"}, text(kOtherInstallation));
         put(other, {"state"}, text("current_unbound"));
         // These members belong to a bound or retired installation, and the record is to pass as a
         // plain unbound one.
         for (const std::string_view member :
              {"account_device_binding_id", "key_id", "retirement_transition_id",
               "retirement_receipt_digest", "replacement_installation_id",
               "delivery_mode_at_retirement", "installation_lineage_id"}) {
           drop(other, {member});
         }
         put(r,
             {"installation_records",
              fmt::format("device=device-2|installation={}", kOtherInstallation)},
             std::move(other));
       },
       "current installation pointer mismatch"},
  });
}

TEST(JournalSemantics, CredentialTargetAuthority) {
  expect_rows({
      {"a second completion",
       [](JsonValue& r) {
         // Only the completions gain an entry, so the three maps no longer hold the same keys.
         put(r,
             {"managed_online_freshness_completions", scope_key(kOtherBinding, F::kInstallation)},
             copy(completion_of(r)));
       },
       "credential target authority keysets differ"},
      {"three maps of equal size whose keys differ",
       [](JsonValue& r) {
         // Each map still has one entry, so comparing their sizes would not be enough to find
         // this.
         rekey(r, "credential_target_delivery_anchors", F::kScopeKey,
               scope_key(kOtherBinding, F::kInstallation));
       },
       "credential target authority keysets differ"},
      {"three empty maps still need the other maps",
       [](JsonValue& r) {
         // Three empty maps agree with one another, but that does not end the check: the missing
         // bundle_floors is still reported.
         for (const std::string_view map :
              {"credential_target_envelope_floors", "managed_online_freshness_completions",
               "credential_target_delivery_anchors"}) {
           put(r, {map}, empty_object());
         }
         drop(r, {"bundle_floors"});
       },
       "journal bundle_floors is invalid"},
      {"completion of another device than its key",
       [](JsonValue& r) { put(completion_of(r), {"device_id"}, text("device-2")); },
       "credential target map key does not match value scope"},
      {"authority of another installation",
       [](JsonValue& r) {
         const std::string other = scope_key(F::kBinding, kOtherInstallation);
         for (const std::string_view map :
              {"credential_target_envelope_floors", "managed_online_freshness_completions",
               "credential_target_delivery_anchors"}) {
           // The put has to come before the rekey, because it addresses the entry by its old map
           // key.
           put(r, {map, F::kScopeKey, "installation_id"}, text(kOtherInstallation));
           rekey(r, map, F::kScopeKey, other);
         }
       },
       "credential target authority is not for current installation"},
      {"completion of another lineage",
       [](JsonValue& r) {
         // The lineage is not part of the map key, so the key check passes and the comparison
         // across the three entries finds it.
         put(completion_of(r), {"installation_lineage_id"}, text(kOtherLineage));
       },
       "credential target authority triplet scope mismatch"},
      {"anchor without lineage",
       [](JsonValue& r) { drop(anchor_of(r), {"installation_lineage_id"}); },
       "credential target authority triplet scope mismatch"},
      {"installation not bound yet",
       [](JsonValue& r) { put(current_of(r), {"state"}, text("current_unbound")); },
       "credential target current installation mismatch"},
      {"installation bound to another key",
       [](JsonValue& r) {
         // The key named here also has no key record, but the disagreement with the current
         // installation is reported first.
         put(floor_of(r), {"recipient_key_id"}, text("key_BBBBBBBBBBBBBBBBBBBBBB"));
       },
       "credential target current installation mismatch"},
      {"recipient key retiring",
       [](JsonValue& r) {
         // The key ids still match. It is the state that disqualifies the key as a recipient.
         put(r, {"key_records", F::kKeyRecordKey, "state"}, text("retiring"));
       },
       "credential target recipient key mismatch"},
      {"recipient key of another algorithm",
       [](JsonValue& r) {
         put(r, {"key_records", F::kKeyRecordKey, "algorithm"}, text("rsa-oaep-2048"));
       },
       "credential target recipient key mismatch"},
      {"generations missing", [](JsonValue& r) { drop(floor_of(r), {"target_generations"}); },
       "credential target generations are invalid"},
      {"generation without target id",
       [](JsonValue& r) {
         drop(floor_of(r), {"target_generations"});
         // The list holds one object without members, and the digest is left as it was. The
         // missing target_id is what gets reported, so the entries are read before the digest is
         // compared.
         json::JsonArray generations;
         generations.push_back(empty_object());
         put(floor_of(r), {"target_generations"}, JsonValue(std::move(generations)));
       },
       "journal target_id is invalid"},
      {"a target twice",
       [](JsonValue& r) {
         // The repeated "a" is out of order as well, since it follows "b". The duplicate is
         // reported first, so this row and the next keep the two messages apart.
         set_generations(r, {"a", "b", "a"});
       },
       "duplicate credential target generation"},
      {"targets out of order",
       [](JsonValue& r) {
         set_generations(r, {"b", "a"});
       },
       "credential target generations are not strictly ordered"},
      {"a before ab passes",
       [](JsonValue& r) {
         // A text that is a prefix of another sorts before it, so "a" comes before "ab".
         set_generations(r, {"a", "ab"});
       },
       ""},
      {"byte order: Z before a",
       [](JsonValue& r) {
         // "Z" is byte 0x5A and "a" is 0x61. An order that ignored case would put "a" first and
         // refuse this list.
         set_generations(r, {"Z", "a"});
       },
       ""},
      {"byte order: z before a two-byte letter",
       [](JsonValue& r) {
         // The two-byte letter starts with 0xC3, or 195, which is above "z" at 0x7A, or 122. Bytes
         // must be compared as unsigned: as a signed char 0xC3 is -61 and would sort before "z".
         set_generations(r, {"z", "\xc3\xa9"});
       },
       ""},
      {"byte order: a two-byte letter before z",
       [](JsonValue& r) {
         set_generations(r, {"\xc3\xa9", "z"});
       },
       "credential target generations are not strictly ordered"},
      {"generations changed after their digest",
       [](JsonValue& r) {
         // Edited in place without a refresh of the digests. The ids and their order remain valid,
         // so only the digest can give the change away.
         json::JsonArray& generations = at(floor_of(r), {"target_generations"}).as_array();
         put(generations[0], {"generation_revision"}, number(2));
       },
       "credential target generations digest mismatch"},
      {"refresh not after issue",
       [](JsonValue& r) { put(floor_of(r), {"refresh_after"}, text("2026-01-01T00:00:00Z")); },
       "credential target envelope time order is invalid"},
      {"grace equal to expiry",
       [](JsonValue& r) {
         // This is the second at which the envelope expires. Grace must end later than that, so
         // equality is refused.
         put(floor_of(r), {"offline_grace_until"}, text("2026-02-01T00:00:00Z"));
       },
       "credential target envelope time order is invalid"},
      {"bundle floor missing",
       [](JsonValue& r) {
         drop(r, {"bundle_floors", F::kScopeKey});
       },
       "credential target bundle floor is missing"},
      {"completion of another bundle revision",
       [](JsonValue& r) { put(completion_of(r), {"bundle_revision"}, number(5)); },
       "credential target completion bundle mismatch"},
      {"proof valid for 61 s",
       [](JsonValue& r) {
         // The proof is issued at 00:00:00, so this makes 61 s. The baseline's expiry at 00:01:00
         // gives exactly 60 s and passes. The rows below fix the other edges: completion may fall
         // on the second of issue but not on the second of expiry.
         put(completion_of(r), {"freshness_proof_expires_at"}, text("2026-01-01T00:01:01Z"));
       },
       "credential target freshness completion window is invalid"},
      {"completed at the proof's expiry",
       [](JsonValue& r) { put(completion_of(r), {"completed_at"}, text("2026-01-01T00:01:00Z")); },
       "credential target freshness completion window is invalid"},
      {"completed before the proof",
       [](JsonValue& r) { put(completion_of(r), {"completed_at"}, text("2025-12-31T23:59:59Z")); },
       "credential target freshness completion window is invalid"},
      {"completed at the proof's issue passes",
       [](JsonValue& r) { put(completion_of(r), {"completed_at"}, text("2026-01-01T00:00:00Z")); },
       ""},
      {"anchor of another payload",
       [](JsonValue& r) {
         put(anchor_of(r), {"bundle_payload_digest"}, text(std::string(43, 'z')));
       },
       "credential target delivery anchor bundle mismatch"},
      {"capabilities verified for 899 s",
       [](JsonValue& r) {
         // From 00:00:00 to 00:14:59 is 14 × 60 + 59 = 899 s, one second short of a quarter of an
         // hour.
         put(anchor_of(r), {"client_capabilities_verified_until"}, text("2026-01-01T00:14:59Z"));
       },
       "credential target client capability window is invalid"},
      {"capabilities cached for a day and a second",
       [](JsonValue& r) {
         // One day is 86400 s, and this end lies 86401 s after midnight of the first day.
         put(anchor_of(r), {"client_capabilities_cache_until"}, text("2026-01-02T00:00:01Z"));
       },
       "credential target client capability window is invalid"},
      {"accepted before completion",
       [](JsonValue& r) { put(anchor_of(r), {"accepted_at"}, text("2026-01-01T00:00:29Z")); },
       "credential target anchor predates freshness completion"},
      {"accepted at completion passes",
       [](JsonValue& r) { put(anchor_of(r), {"accepted_at"}, text("2026-01-01T00:00:30Z")); }, ""},
      {"delivery record missing",
       [](JsonValue& r) {
         drop(r, {"delivery_records", F::kScopeKey});
       },
       "credential target delivery record is missing"},
      {"delivery record of another lineage",
       [](JsonValue& r) {
         // The lineage is not part of the delivery record's map key, so the record is found and
         // then fails the comparison of scope.
         put(r, {"delivery_records", F::kScopeKey, "installation_lineage_id"}, text(kOtherLineage));
       },
       "credential target delivery record scope mismatch"},
      {"proof before the envelope",
       [](JsonValue& r) { put(floor_of(r), {"issued_at"}, text("2026-01-01T00:00:01Z")); },
       "credential target proof is outside envelope window"},
      {"prepared under an enforced floor",
       [](JsonValue& r) {
         // A prepared anchor cannot stand under a floor that demands enforced envelopes. The same
         // edit without the authority maps, in the InstallationRecords table, is reported as a
         // delivery mode violation, so the authority check answers first here.
         put(current_of(r), {"minimum_delivery_mode"}, text("envelope_enforced"));
       },
       "credential target prepared anchor mismatch"},
      {"prepared with another delivery transition",
       [](JsonValue& r) {
         // Only the delivery record changes its transition. The anchor keeps the old one, and a
         // prepared pair must name the same.
         put(r, {"delivery_records", F::kScopeKey, "transition_id"},
             text("trs_BBBBBBBBBBBBBBBBBBBBBB"));
       },
       "credential target prepared anchor mismatch"},
      {"prepared without a staged bundle",
       [](JsonValue& r) {
         drop(r, {"staged_bundles", F::kStagedKey});
       },
       "credential target staged bundle mismatch"},
      {"staged bundle expiring before the prepare receipt",
       [](JsonValue& r) {
         // The staged bundle has to last at least as long as the prepare receipt, or it could run
         // out while the prepare still stands.
         put(r, {"staged_bundles", F::kStagedKey, "expires_at"}, text("2026-01-01T00:14:59Z"));
       },
       "credential target staged bundle mismatch"},
      {"enforced beside a staged bundle",
       [](JsonValue& r) { put(anchor_of(r), {"authority_state"}, text("enforced")); },
       "credential target unexpected staged bundle"},
      {"enforced under a legacy floor", [](JsonValue& r) { make_state(r, "enforced"); },
       "credential target enforced anchor mismatch"},
      {"rolled back beside a staged bundle",
       [](JsonValue& r) { put(anchor_of(r), {"authority_state"}, text("rolled_back")); },
       "credential target unexpected staged bundle"},
      {"rolled back with a prepared delivery", [](JsonValue& r) { make_state(r, "rolled_back"); },
       "credential target rollback anchor mismatch"},
      {"recovered beside a staged bundle",
       [](JsonValue& r) { put(anchor_of(r), {"authority_state"}, text("recovered")); },
       "credential target unexpected staged bundle"},
      {"recovered before the prepare expired",
       [](JsonValue& r) { make_recovered(r, "2026-01-01T00:00:01Z"); },
       "credential target recovery predates prepare expiry"},
      {"recovered with a prepared delivery",
       [](JsonValue& r) {
         // The record is first brought to the recovered form that passes, with the expiry on the
         // second of the proof's issue. Setting the delivery mode back then leaves a single
         // violation.
         make_recovered(r, "2026-01-01T00:00:00Z");
         put(r, {"delivery_records", F::kScopeKey, "delivery_mode"}, text("envelope_prepared"));
       },
       "credential target recovery anchor mismatch"},
      {"recovered passes", [](JsonValue& r) { make_recovered(r, "2026-01-01T00:00:00Z"); }, ""},
      {"recovered with the proof outside the envelope window passes",
       [](JsonValue& r) {
         // The envelope is now issued one second after the proof. A prepared anchor fails on this
         // edit in the row "proof before the envelope", but a recovered one is exempt from that
         // window.
         make_recovered(r, "2025-12-31T00:00:00Z");
         put(floor_of(r), {"issued_at"}, text("2026-01-01T00:00:01Z"));
       },
       ""},
      {"rejected with the proof inside the window",
       [](JsonValue& r) { put(anchor_of(r), {"authority_state"}, text("rejected")); },
       "credential target authority state is invalid"},
      {"rejected with the proof outside the window",
       [](JsonValue& r) {
         // Two rules are broken at once, an unknown state and a proof outside the window. The
         // window is reported, so it is checked before an unknown state is refused. The exemption
         // for recovered anchors does not extend to unknown states.
         put(anchor_of(r), {"authority_state"}, text("rejected"));
         put(floor_of(r), {"issued_at"}, text("2026-01-01T00:00:01Z"));
       },
       "credential target proof is outside envelope window"},
  });
}

TEST(JournalSemantics, InstallationRecords) {
  // Rows about the current record's own members call this first. With the tombstone still there, a
  // changed epoch would be reported as an incomplete reset, because the two epochs must follow one
  // another.
  const auto fresh_current_record = [](JsonValue& r) {
    // The current installation as a fresh one: no lineage to check, no tombstone.
    drop(r, {"installation_records", F::kRetiredRecordKey});
  };
  expect_rows({
      {"installation records missing", [](JsonValue& r) { drop(r, {"installation_records"}); },
       "journal installation_records is invalid"},
      {"key records an array",
       [](JsonValue& r) { put(r, {"key_records"}, JsonValue(json::JsonArray{})); },
       "journal key_records is invalid"},
      {"tombstone without state", [](JsonValue& r) { drop(retired_of(r), {"state"}); },
       "journal state is invalid"},
      {"receipt anchor on a fresh record",
       [](JsonValue& r) {
         // The digest itself is valid, but a record of fresh origin may not carry one. The row
         // that sets the origin to reset shows the same digest being accepted.
         put(retired_of(r), {"registration_receipt_digest"},
             copy(*current_of(r).find("registration_receipt_digest")));
       },
       "invalid registration receipt anchor"},
      {"receipt anchor with stray bits",
       [](JsonValue& r) {
         std::string digest(current_of(r).find("registration_receipt_digest")->as_string());
         // 43 base64url characters hold 258 bits, and a 256-bit digest leaves the last two at
         // zero. "B" is 000001 and "C" is 000010, so either one sets a bit that must be clear.
         // Choosing between them makes sure that the character really changes.
         digest.back() = digest.back() == 'B' ? 'C' : 'B';
         put(current_of(r), {"registration_receipt_digest"}, text(digest));
       },
       "invalid registration receipt anchor"},
      {"receipt anchor of 42 characters",
       [](JsonValue& r) {
         put(current_of(r), {"registration_receipt_digest"}, text(std::string(42, 'A')));
       },
       "invalid registration receipt anchor"},
      {"bound reset record without receipt anchor",
       [](JsonValue& r) { drop(current_of(r), {"registration_receipt_digest"}); },
       "invalid registration receipt anchor"},
      {"retired reset record with its anchor passes the anchor rule",
       [](JsonValue& r) {
         JsonValue& retired = retired_of(r);
         put(retired, {"registration_receipt_digest"},
             copy(*current_of(r).find("registration_receipt_digest")));
         // The unknown state is there as a marker: its message can appear only once the receipt
         // anchor rule has been passed.
         put(retired, {"state"}, text("archived"));
         put(retired, {"origin"}, text("reset"));
       },
       "unknown installation state"},
      {"tombstone made current again",
       [](JsonValue& r) { put(retired_of(r), {"state"}, text("current_unbound")); },
       "multiple current installations for device"},
      {"a second tombstone of the device",
       [](JsonValue& r) {
         // The copy names the same replacement as the first tombstone and is filed under its own
         // map key. What it breaks is the limit of one retained tombstone per device.
         const std::string id = "ins_ZRetiredInstallation00";
         JsonValue second = copy(retired_of(r));
         put(second, {"installation_id"}, text(id));
         put(r, {"installation_records", fmt::format("device={}|installation={}", F::kDevice, id)},
             std::move(second));
       },
       "multiple retained installation tombstones for device"},
      {"tombstone without replacement",
       [](JsonValue& r) { drop(retired_of(r), {"replacement_installation_id"}); },
       "journal replacement_installation_id is invalid"},
      {"tombstone epoch 2.0 without replacement",
       [](JsonValue& r) {
         // The replacement is wrong as well, but the epoch is reported, so its number kind is
         // checked before the replacement is looked up.
         put(retired_of(r), {"installation_epoch"}, JsonValue::from_double(2.0));
         put(retired_of(r), {"replacement_installation_id"}, text(kOtherInstallation));
       },
       "installation epoch is invalid"},
      {"tombstone epoch 1.0 with its replacement",
       [](JsonValue& r) {
         // 1.0 equals the baseline's epoch numerically and the replacement is intact, so the
         // number kind alone makes this fail.
         put(retired_of(r), {"installation_epoch"}, JsonValue::from_double(1.0));
       },
       "installation epoch is invalid"},
      {"replacement names no current record",
       [](JsonValue& r) {
         put(retired_of(r), {"replacement_installation_id"}, text(kOtherInstallation));
       },
       "incomplete installation reset tombstone"},
      {"replacement epoch not one more",
       [](JsonValue& r) { put(retired_of(r), {"installation_epoch"}, number(2)); },
       "incomplete installation reset tombstone"},
      {"replacement of another reset transition",
       [](JsonValue& r) {
         // The tombstone's retirement and the replacement's reset must name the same transition,
         // and only the tombstone's side changes here.
         put(retired_of(r), {"retirement_transition_id"}, text("trs_BBBBBBBBBBBBBBBBBBBBBB"));
       },
       "incomplete installation reset tombstone"},
      {"tombstone naming itself",
       [](JsonValue& r) {
         // The named installation does exist, but it is the retired one, and a replacement has to
         // be a current record.
         put(retired_of(r), {"replacement_installation_id"}, text(F::kPredecessor));
       },
       "incomplete installation reset tombstone"},
      {"key record left behind by the retired installation",
       [](JsonValue& r) {
         // The key is consistent in itself: value and map key both name the old installation, old
         // binding and old key id. It fails because a reset is complete only when nothing of the
         // retired installation is left in the other maps, not even a retired key.
         JsonValue key = key_like_active("retired", "QQQQQQQQQQQQQQQQQQQQQQ");
         put(key, {"installation_id"}, text(F::kPredecessor));
         put(key, {"account_device_binding_id"}, text(F::kOldBinding));
         put(key, {"key_id"}, text(F::kOldKeyId));
         put(r,
             {"key_records",
              fmt::format("{}|key={}", scope_key(F::kOldBinding, F::kPredecessor), F::kOldKeyId)},
             std::move(key));
       },
       "incomplete installation reset tombstone"},
      {"inventory left behind under the old binding",
       [](JsonValue& r) {
         // Inventory map keys have no installation part, so the leftover is recognised by the old
         // binding. A binding that the tombstone does not name gets the "conflicting current
         // account binding" message instead, as the SharedAccessRules table shows.
         JsonValue entry = copy(at(r, {"credential_inventory", F::kMemberKey}));
         put(entry, {"account_device_binding_id"}, text(F::kOldBinding));
         put(r,
             {"credential_inventory",
              fmt::format("binding={}|device={}|member=mem_AAAAAAAAAAAAAAAAAAAAAA", F::kOldBinding,
                          F::kDevice)},
             std::move(entry));
       },
       "incomplete installation reset tombstone"},
      {"unknown state", [](JsonValue& r) { put(retired_of(r), {"state"}, text("archived")); },
       "unknown installation state"},
      {"reset delivery mode unknown",
       [&](JsonValue& r) {
         fresh_current_record(r);
         put(current_of(r), {"lineage_delivery_mode_at_reset"}, text("plaintext"));
       },
       "reset delivery mode is invalid"},
      {"replacement epoch 0",
       [&](JsonValue& r) {
         fresh_current_record(r);
         // An installation that came from a reset follows an earlier one, so its epoch cannot be
         // 0.
         put(current_of(r), {"installation_epoch"}, number(0));
       },
       "replacement installation epoch is invalid"},
      {"lineage digest of other bytes",
       [&](JsonValue& r) {
         fresh_current_record(r);
         // The lineage itself is unchanged, so the digest computed from it cannot equal this text.
         put(current_of(r), {"installation_lineage_digest"}, text(std::string(43, 'L')));
       },
       "installation lineage digest mismatch"},
      {"bound installation whose key is deleted alone",
       [](JsonValue& r) {
         // The authority maps need an active recipient key and would report the changed state
         // first. Without them, the rule between a bound installation and its key is reached.
         drop_authority(r);
         JsonValue& key = at(r, {"key_records", F::kKeyRecordKey});
         put(key, {"state"}, text("delete_pending"));
         put(key, {"delete_scope"}, text("key_only"));
       },
       "bound installation lacks current key or reset intent"},
      {"bound installation whose key is deleted by a reset passes",
       [](JsonValue& r) {
         drop_authority(r);
         JsonValue& key = at(r, {"key_records", F::kKeyRecordKey});
         put(key, {"state"}, text("delete_pending"));
         // The scope is the only difference from the row above. A key being deleted as part of an
         // installation reset counts as reset intent, so the bound record may remain for now.
         put(key, {"delete_scope"}, text("installation_reset"));
       },
       ""},
      {"unbound reset installation without its tombstone",
       [&](JsonValue& r) {
         fresh_current_record(r);
         // A current_unbound installation is refused by the authority check, so those maps have to
         // go before the missing tombstone can be reported.
         drop_authority(r);
         put(current_of(r), {"state"}, text("current_unbound"));
         drop(current_of(r), {"registration_receipt_digest"});
       },
       "unbound reset installation lacks predecessor tombstone"},
      {"delivery records missing", [](JsonValue& r) { drop(r, {"delivery_records"}); },
       "journal delivery_records is invalid"},
      {"prepared delivery under an enforced floor",
       [](JsonValue& r) {
         // With the authority maps in place this edit ends as a prepared anchor mismatch. Removing
         // them shows that the delivery mode is also checked against the installation's floor
         // independently of them.
         drop_authority(r);
         put(current_of(r), {"minimum_delivery_mode"}, text("envelope_enforced"));
       },
       "delivery mode violates installation secrecy floor"},
  });
}

// Window sums past the last second have no result: the window fails with its
// own violation. (`offline_grace_until` at the end of time is a valid grace.)
TEST(JournalSemantics, ADateAtTheEndOfTimeInAnyWindowMemberIsAViolationNotACrash) {
  const std::vector<std::pair<std::string_view, std::string_view>> members = {
      {"credential_target_envelope_floors", "issued_at"},
      {"credential_target_envelope_floors", "refresh_after"},
      {"credential_target_envelope_floors", "expires_at"},
      {"managed_online_freshness_completions", "freshness_proof_issued_at"},
      {"managed_online_freshness_completions", "freshness_proof_expires_at"},
      {"managed_online_freshness_completions", "completed_at"},
      {"credential_target_delivery_anchors", "client_capabilities_issued_at"},
      {"credential_target_delivery_anchors", "client_capabilities_verified_until"},
      {"credential_target_delivery_anchors", "client_capabilities_cache_until"},
  };
  // Each member is moved alone in a fresh baseline. Which window fails depends on the member, so
  // the test asks only that some violation is returned.
  for (const auto& [map, name] : members) {
    JsonValue slot = F::baseline();
    put(at(F::record(slot), {map, F::kScopeKey}), {name}, text(kDate9999));
    EXPECT_NE(answer(journal::validate_journal_semantics(slot)), "") << name;
  }
  // Every window member at once: the first window to meet it fails.
  JsonValue slot = F::baseline();
  // Issue, refresh and expiry now fall on the same second. Their order must be strict, so the
  // envelope check fails before the other windows are looked at.
  for (const auto& [map, name] : members) {
    put(at(F::record(slot), {map, F::kScopeKey}), {name}, text(kDate9999));
  }
  EXPECT_EQ(answer(journal::validate_journal_semantics(slot)),
            "credential target envelope time order is invalid");
  // Only the freshness and capability windows at the end of time: their sums fail.
  slot = F::baseline();
  for (const auto& [map, name] : members) {
    // The envelope's dates stay valid, so the check gets as far as the freshness window. That one
    // is reported before the capability window, which is out of range too.
    if (map != "credential_target_envelope_floors") {
      put(at(F::record(slot), {map, F::kScopeKey}), {name}, text(kDate9999));
    }
  }
  EXPECT_EQ(answer(journal::validate_journal_semantics(slot)),
            "credential target freshness completion window is invalid");
  // A recovery's prepare expiry at the end of time is later than any proof.
  slot = F::baseline();
  // The expiry is compared directly with the proof's issue, so the latest date is simply too late
  // and gets the ordinary message.
  make_recovered(F::record(slot), kDate9999);
  EXPECT_EQ(answer(journal::validate_journal_semantics(slot)),
            "credential target recovery predates prepare expiry");
}

TEST(JournalSemantics, TheDocumentIsNeverChanged) {
  const JsonValue slot = F::baseline();
  JsonValue broken = F::baseline();
  put(retired_of(F::record(broken)), {"installation_epoch"}, JsonValue::from_double(2.0));
  // The copy is taken after the edit and before validation, so the comparison below shows whether
  // a failing run altered its input.
  const JsonValue before = copy(broken);
  EXPECT_FALSE(journal::validate_journal_semantics(broken));
  EXPECT_TRUE(json::json_values_equal(before, broken));
  EXPECT_TRUE(journal::validate_journal_semantics(slot));
}

}  // namespace
}  // namespace tessaryn::testing
