// validate_journal_transition over pairs: each row is a real successor of a
// previous record, differing from an allowed move in the one respect under
// test.

#include <gtest/gtest.h>

#include "journal/semantics/journal_semantics.h"
#include "journal/semantics/semantic_checks.h"
#include "semantics_test_support.h"

namespace tessaryn::testing {
namespace {

using F = JournalFixture;
using Edit = std::function<void(JsonValue& record)>;

struct PairRow {
  std::string_view name;
  Edit previous;  // applied to the previous record (may be empty)
  Edit next;      // applied to the successor's record (may be empty)
  std::string_view violation;
};

std::string judge(const PairRow& row) {
  JsonValue previous = F::baseline();
  if (row.previous) row.previous(F::record(previous));
  JsonValue next = F::successor(previous);
  if (row.next) row.next(F::record(next));
  return answer(journal::validate_journal_transition(previous, next));
}

void expect_rows(const std::vector<PairRow>& rows) {
  for (const PairRow& row : rows) EXPECT_EQ(judge(row), row.violation) << row.name;
}

Edit both(Edit first, Edit second) {
  return [=](JsonValue& r) {
    first(r);
    second(r);
  };
}

const std::string kNewInstallation = "ins_NewInstallation0000000";
const std::string kOtherInstallation = "ins_OtherInstallation00000";
const std::string kOtherBinding = "adb_OtherBinding0000000000";
const std::string kOtherLineage = "ilg_OtherLineage0000000000";
const std::string kHandle = "pkh_AAAAAAAAAAAAAAAAAAAAAA";
const std::string kOtherHandle = "pkh_BBBBBBBBBBBBBBBBBBBBBB";
const std::string kOtherKeyId = "key_BBBBBBBBBBBBBBBBBBBBBB";
const std::string kDigest = std::string(43, 'd');
const std::string kOtherDigest = std::string(43, 'o');

JsonValue& current_of(JsonValue& r) {
  return at(r, {"installation_records", F::kCurrentRecordKey});
}
JsonValue& retired_of(JsonValue& r) {
  return at(r, {"installation_records", F::kRetiredRecordKey});
}
JsonValue& floor_of(JsonValue& r) {
  return at(r, {"credential_target_envelope_floors", F::kScopeKey});
}
JsonValue& anchor_of(JsonValue& r) {
  return at(r, {"credential_target_delivery_anchors", F::kScopeKey});
}
JsonValue& admission_of(JsonValue& r, const std::string& key) {
  return at(r, {"rollout_admission_floors", key});
}

// --- key records -----------------------------------------------------------

bool is_pending_state(std::string_view state) {
  return state == "pending_proof" || state == "allocation_pending" ||
         state == "pending_owner_approval" || state == "pending_rotation_request";
}

std::string key_record_name(const JsonValue& key) {
  std::string name;
  if (const JsonValue* binding = key.find("account_device_binding_id");
      binding && binding->is_string()) {
    name = fmt::format("binding={}|", binding->as_string());
  }
  const auto member_text = [&](std::string_view member) {
    const JsonValue* value = key.find(member);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "?";
  };
  name += fmt::format("device={}|installation={}", member_text("device_id"),
                      member_text("installation_id"));
  return name + (is_pending_state(member_text("state"))
                     ? "|pending=" + member_text("pending_key_handle")
                     : "|key=" + member_text("key_id"));
}

JsonValue baseline_key() {
  JsonValue slot = F::baseline();
  return copy(at(F::record(slot), {"key_records", F::kKeyRecordKey}));
}

// The key records of the record: exactly these, each under its own key.
void set_keys(JsonValue& r, std::vector<JsonValue> keys) {
  put(r, {"key_records"}, empty_object());
  for (JsonValue& key : keys) {
    const std::string name = key_record_name(key);
    put(r, {"key_records", name}, std::move(key));
  }
}

// The record's only key, edited.
Edit with_key(std::function<void(JsonValue& key)> edit) {
  return [=](JsonValue& r) {
    JsonValue key = baseline_key();
    edit(key);
    std::vector<JsonValue> keys;
    keys.push_back(std::move(key));
    set_keys(r, std::move(keys));
  };
}

// Key forms of the lifecycle, as the contract has them.
void as_allocation_pending(JsonValue& key) {
  put(key, {"state"}, text("allocation_pending"));
  put(key, {"purpose"}, text("register"));
  put(key, {"pending_key_handle"}, text(kHandle));
  put(key, {"enrollment_capability", "schema_version"}, number(1));
  for (const std::string_view member :
       {"account_device_binding_id", "installation_lineage_id", "key_id", "public_key_sha256"}) {
    drop(key, {member});
  }
}
void as_pending_owner_approval(JsonValue& key) {
  as_allocation_pending(key);
  put(key, {"state"}, text("pending_owner_approval"));
  put(key, {"public_key_sha256"}, text(kDigest));
}
void as_pending_proof(JsonValue& key) {
  as_pending_owner_approval(key);
  put(key, {"state"}, text("pending_proof"));
  put(key, {"key_id"}, text(F::kKeyId));
  put(key, {"account_device_binding_id"}, text(F::kBinding));
  put(key, {"installation_lineage_id"}, text(F::kLineage));
  put(key, {"challenge_id"}, text("chl_AAAAAAAAAAAAAAAAAAAAAA"));
}
void as_delete_pending(JsonValue& key, std::string_view scope) {
  put(key, {"state"}, text("delete_pending"));
  put(key, {"delete_scope"}, text(scope));
  put(key, {"delete_transition_id"}, text("trs_DeleteTransition000000"));
  put(key, {"delete_receipt_digest"}, text(kDigest));
  if (scope == "installation_reset")
    put(key, {"replacement_installation_id"}, text(kNewInstallation));
}

// --- the two multi-member moves: reset and activation -----------------------

// The commit before a reset: the current key carries the reset's delete intent.
void prepare_reset(JsonValue& r) {
  with_key([](JsonValue& key) { as_delete_pending(key, "installation_reset"); })(r);
}

// The reset itself: the current installation retired towards a new one that
// came from the reset, its key and account state gone, admission emptied.
void complete_reset(JsonValue& r) {
  put(r, {"current_installation_id"}, text(kNewInstallation));
  drop(r, {"installation_records", F::kRetiredRecordKey});
  JsonValue& old = current_of(r);
  JsonValue successor = copy(old);
  put(old, {"state"}, text("retired"));
  put(old, {"retirement_transition_id"}, text("trs_SecondReset00000000000"));
  put(old, {"retirement_receipt_digest"}, text(kDigest));
  put(old, {"replacement_installation_id"}, text(kNewInstallation));
  put(old, {"delivery_mode_at_retirement"}, text("envelope_prepared"));
  put(successor, {"installation_id"}, text(kNewInstallation));
  put(successor, {"state"}, text("current_unbound"));
  put(successor, {"installation_epoch"}, number(3));
  put(successor, {"lineage_predecessor_installation_id"}, text(F::kInstallation));
  put(successor, {"lineage_predecessor_digest"}, copy(*old.find("installation_lineage_digest")));
  put(successor, {"lineage_reset_transition_id"}, text("trs_SecondReset00000000000"));
  put(successor, {"lineage_reset_receipt_digest"}, text(kDigest));
  put(successor, {"lineage_delivery_mode_at_reset"}, text("envelope_prepared"));
  for (const std::string_view member :
       {"registration_receipt_digest", "account_device_binding_id", "key_id"}) {
    drop(successor, {member});
  }
  put(r,
      {"installation_records",
       fmt::format("device={}|installation={}", F::kDevice, kNewInstallation)},
      std::move(successor));
  for (const std::string_view map :
       {"credential_floors", "manifest_floors", "routing_floors", "bundle_floors",
        "credential_inventory", "manifest_inventory", "routing_inventory", "key_records",
        "delivery_records", "staged_bundles", "rollout_admission_floors",
        "rollout_admission_completion_anchors"}) {
    put(r, {map}, empty_object());
  }
  drop(r, {"credential_target_envelope_floors"});
  drop(r, {"managed_online_freshness_completions"});
  drop(r, {"credential_target_delivery_anchors"});
}

// The commit before activation: the reset installation not bound yet, its key
// waiting for its proof.
void prepare_activation(JsonValue& r) {
  JsonValue& installation = current_of(r);
  put(installation, {"state"}, text("current_unbound"));
  for (const std::string_view member :
       {"registration_receipt_digest", "account_device_binding_id", "key_id"}) {
    drop(installation, {member});
  }
  with_key(as_pending_proof)(r);
}

// The baseline's current installation record.
void restore_current(JsonValue& r) {
  JsonValue slot = F::baseline();
  put(r, {"installation_records", F::kCurrentRecordKey},
      copy(at(F::record(slot), {"installation_records", F::kCurrentRecordKey})));
}

// The baseline's installation and key records: bound, anchored and active.
void activate(JsonValue& r) {
  JsonValue slot = F::baseline();
  put(r, {"installation_records"}, copy(at(F::record(slot), {"installation_records"})));
  put(r, {"key_records"}, copy(at(F::record(slot), {"key_records"})));
}

TEST(JournalTransition, TheTwoMovesOfSeveralMembersPass) {
  EXPECT_EQ(judge({"successor unchanged", {}, {}, ""}), "");
  EXPECT_EQ(judge({"reset", prepare_reset, complete_reset, ""}), "");
  EXPECT_EQ(judge({"activation", prepare_activation, activate, ""}), "");
}

TEST(JournalTransition, InstallationPointerAndInventories) {
  expect_rows({
      {"next without pointer",
       {},
       [](JsonValue& r) { drop(r, {"current_installation_id"}); },
       "journal current_installation_id is invalid"},
      {"previous pointer a number",
       [](JsonValue& r) { put(r, {"current_installation_id"}, number(1)); },
       {},
       "journal current_installation_id is invalid"},
      {"pointer moved, next without installation records", prepare_reset,
       both(complete_reset, [](JsonValue& r) { drop(r, {"installation_records"}); }),
       "journal installation_records is invalid"},
      {"pointer moved alone",
       {},
       [](JsonValue& r) { put(r, {"current_installation_id"}, text(kNewInstallation)); },
       "current installation pointer changed without atomic reset"},
      {"successor of origin fresh", prepare_reset,
       both(complete_reset,
            [](JsonValue& r) {
              put(r,
                  {"installation_records",
                   fmt::format("device={}|installation={}", F::kDevice, kNewInstallation),
                   "origin"},
                  text("fresh"));
            }),
       "current installation pointer changed without atomic reset"},
      {"tombstone of another device", prepare_reset,
       both(complete_reset,
            [](JsonValue& r) { put(current_of(r), {"device_id"}, text("device-2")); }),
       "current installation pointer changed without atomic reset"},
      {"tombstone replaced by another installation", prepare_reset,
       both(complete_reset,
            [](JsonValue& r) {
              put(current_of(r), {"replacement_installation_id"}, text(kOtherInstallation));
            }),
       "current installation pointer changed without atomic reset"},
      {"successor naming another predecessor", prepare_reset,
       both(complete_reset,
            [](JsonValue& r) {
              put(r,
                  {"installation_records",
                   fmt::format("device={}|installation={}", F::kDevice, kNewInstallation),
                   "lineage_predecessor_installation_id"},
                  text(F::kPredecessor));
            }),
       "current installation pointer changed without atomic reset"},
      {"inventories emptied by a complete reset", prepare_reset, complete_reset, ""},
      {"inventory entry added",
       {},
       [](JsonValue& r) {
         JsonValue entry = copy(at(r, {"manifest_inventory", F::kConnectionKey}));
         put(entry, {"connection_id"}, text("con_BBBBBBBBBBBBBBBBBBBBBB"));
         put(r,
             {"manifest_inventory",
              fmt::format("binding={}|device={}|connection=con_BBBBBBBBBBBBBBBBBBBBBB", F::kBinding,
                          F::kDevice)},
             std::move(entry));
       },
       ""},
      {"inventory entry changed",
       {},
       [](JsonValue& r) {
         put(r, {"credential_inventory", F::kMemberKey, "first_bundle_revision"}, number(2));
       },
       "credential_inventory record was removed or changed"},
      {"inventory entry removed",
       {},
       [](JsonValue& r) {
         drop(r, {"routing_inventory", F::kCatalogKey});
       },
       "routing_inventory record was removed or changed"},
      {"inventory revision 1 as 1.0",
       {},
       [](JsonValue& r) {
         put(r, {"manifest_inventory", F::kConnectionKey, "first_bundle_revision"},
             JsonValue::from_double(1.0));
       },
       "manifest_inventory record was removed or changed"},
      {"next inventory not an object",
       {},
       [](JsonValue& r) { put(r, {"manifest_inventory"}, JsonValue(json::JsonArray{})); },
       "journal manifest_inventory is invalid"},
  });
}

TEST(JournalTransition, ProfileKeysetFloorAndRegistrationReceiptAnchors) {
  const auto version = [](std::uint64_t v) {
    return [=](JsonValue& r) { put(r, {"profile_keyset_floor", "keyset_version"}, number(v)); };
  };
  const auto absent_floor = [](JsonValue& r) {
    put(r, {"profile_keyset_floor"}, empty_object());
    put(r, {"profile_keyset_floor", "state"}, text("absent"));
  };
  const std::string new_record_key =
      fmt::format("device={}|installation={}", F::kDevice, kOtherInstallation);
  expect_rows({
      {"absent to present", absent_floor,
       [](JsonValue& r) {
         JsonValue slot = F::baseline();
         put(r, {"profile_keyset_floor"}, copy(at(F::record(slot), {"profile_keyset_floor"})));
       },
       ""},
      {"present to absent", {}, absent_floor, "profile keyset floor state regressed"},
      {"previous without floor",
       [](JsonValue& r) { drop(r, {"profile_keyset_floor"}); },
       {},
       "profile keyset floor state regressed"},
      {"next state not a text",
       {},
       [](JsonValue& r) {
         put(r, {"profile_keyset_floor", "state"}, JsonValue());
       },
       "profile keyset floor state regressed"},
      {"absent to another state", absent_floor,
       [](JsonValue& r) {
         put(r, {"profile_keyset_floor", "state"}, text("pending"));
       },
       "profile keyset floor state regressed"},
      {"version 3 to 2", {}, version(2), "profile keyset floor rolled back"},
      {"version 3 to 4 with other bytes",
       {},
       both(version(4),
            [](JsonValue& r) {
              put(r, {"profile_keyset_floor", "profile_keyset_digest"}, text(kOtherDigest));
            }),
       ""},
      {"version 3 to 3 with other bytes",
       {},
       [](JsonValue& r) {
         put(r, {"profile_keyset_floor", "profile_keyset_digest"}, text(kOtherDigest));
       },
       "equal profile keyset floor changed"},
      {"version 5.0",
       {},
       [](JsonValue& r) {
         put(r, {"profile_keyset_floor", "keyset_version"}, JsonValue::from_double(5.0));
       },
       "profile keyset floor version is invalid"},
      {"previous version a text",
       [](JsonValue& r) {
         put(r, {"profile_keyset_floor", "keyset_version"}, text("3"));
       },
       {},
       "profile keyset floor version is invalid"},
      {"next without installation records",
       {},
       [](JsonValue& r) { drop(r, {"installation_records"}); },
       "journal installation_records is invalid"},
      {"anchored record removed while bound",
       {},
       [](JsonValue& r) {
         drop(r, {"installation_records", F::kCurrentRecordKey});
       },
       "registration receipt anchor changed or removed"},
      {"anchored record removed while retired",
       [](JsonValue& r) { put(retired_of(r), {"registration_receipt_digest"}, text(kDigest)); },
       [](JsonValue& r) {
         drop(r, {"installation_records", F::kRetiredRecordKey});
       },
       ""},
      {"anchor changed",
       {},
       [](JsonValue& r) { put(current_of(r), {"registration_receipt_digest"}, text(kDigest)); },
       "registration receipt anchor changed or removed"},
      {"anchor lost while retiring", prepare_reset,
       both(complete_reset,
            [](JsonValue& r) { drop(current_of(r), {"registration_receipt_digest"}); }),
       "registration receipt anchor changed or removed"},
      {"anchor on a new record",
       {},
       [=](JsonValue& r) {
         JsonValue record = copy(current_of(r));
         put(record, {"installation_id"}, text(kOtherInstallation));
         put(r, {"installation_records", new_record_key}, std::move(record));
       },
       "registration receipt anchor lacks predecessor"},
      {"activation that also raises the floor", prepare_activation,
       both(activate,
            [](JsonValue& r) {
              put(current_of(r), {"minimum_delivery_mode"}, text("envelope_enforced"));
            }),
       "registration receipt anchor outside reset activation"},
      {"activation of a fresh installation",
       both(prepare_activation,
            [](JsonValue& r) { put(current_of(r), {"origin"}, text("fresh")); }),
       both(activate, [](JsonValue& r) { put(current_of(r), {"origin"}, text("fresh")); }),
       "registration receipt anchor outside reset activation"},
      {"anchor added to a bound record",
       [](JsonValue& r) { drop(current_of(r), {"registration_receipt_digest"}); }, restore_current,
       "registration receipt anchor outside reset activation"},
      {"activation without previous key records",
       both(prepare_activation, [](JsonValue& r) { put(r, {"key_records"}, text("none")); }),
       activate, "journal key_records is invalid"},
      {"activation whose pending key has another lineage",
       both(prepare_activation,
            [](JsonValue& r) {
              with_key([](JsonValue& key) {
                as_pending_proof(key);
                put(key, {"installation_lineage_id"}, text(kOtherLineage));
              })(r);
            }),
       activate, "registration receipt anchor lacks pending proof"},
      {"activation whose key is still pending proof", prepare_activation,
       both(activate, with_key(as_pending_proof)), "registration receipt anchor lacks active key"},
      {"no anchors on either side, other installation changes",
       [](JsonValue& r) { drop(current_of(r), {"registration_receipt_digest"}); },
       [](JsonValue& r) {
         put(retired_of(r), {"installation_lineage_digest"}, text(kOtherDigest));
       },
       ""},
  });
}

TEST(JournalTransition, RolloutAdmission) {
  const auto revision = [](const std::string& key, JsonValue value) {
    return [key, v = std::make_shared<JsonValue>(std::move(value))](JsonValue& r) {
      put(admission_of(r, key), {"authority_revision"}, copy(*v));
    };
  };
  expect_rows({
      {"previous without admission maps",
       [](JsonValue& r) {
         drop(r, {"rollout_admission_floors"});
         drop(r, {"rollout_admission_completion_anchors"});
       },
       {},
       ""},
      {"next drops both maps",
       {},
       [](JsonValue& r) {
         drop(r, {"rollout_admission_floors"});
         drop(r, {"rollout_admission_completion_anchors"});
       },
       "rollout admission state was removed after introduction"},
      {"a reset drops both maps", prepare_reset,
       both(complete_reset,
            [](JsonValue& r) {
              drop(r, {"rollout_admission_floors"});
              drop(r, {"rollout_admission_completion_anchors"});
            }),
       "rollout admission state was removed after introduction"},
      {"next keeps only the floors",
       {},
       [](JsonValue& r) { drop(r, {"rollout_admission_completion_anchors"}); },
       "rollout admission floor/anchor pair is incomplete"},
      {"a reset keeps the old installation's floor", prepare_reset,
       both(complete_reset,
            [](JsonValue& r) {
              JsonValue slot = F::baseline();
              put(r, {"rollout_admission_floors"},
                  copy(at(F::record(slot), {"rollout_admission_floors"})));
            }),
       "installation reset retained old rollout admission state"},
      {"stage prepare removed",
       {},
       [](JsonValue& r) {
         drop(r, {"rollout_admission_floors", F::kPrepareStageKey});
       },
       "current rollout admission scope was removed"},
      {"a new stage added",
       [](JsonValue& r) {
         drop(r, {"rollout_admission_floors", F::kPrepareStageKey});
       },
       [](JsonValue& r) {
         JsonValue slot = F::baseline();
         put(r, {"rollout_admission_floors"},
             copy(at(F::record(slot), {"rollout_admission_floors"})));
       },
       ""},
      {"revision 4 to 3",
       {},
       revision(F::kEnrollmentStageKey, number(3)),
       "rollout admission floor rolled back"},
      {"revision 4 to 5 with another outcome",
       {},
       both(revision(F::kEnrollmentStageKey, number(5)),
            [](JsonValue& r) {
              put(admission_of(r, F::kEnrollmentStageKey), {"outcome"}, text("not_admitted"));
            }),
       ""},
      {"revision 4 to 4 with another package and observation",
       {},
       [](JsonValue& r) {
         JsonValue& floor = admission_of(r, F::kEnrollmentStageKey);
         put(floor, {"package_identity_digest"}, text(kOtherDigest));
         put(floor, {"installation_observation", "minimum_delivery_mode"},
             text("envelope_enforced"));
       },
       ""},
      {"revision 4 to 4 with another outcome",
       {},
       [](JsonValue& r) {
         put(admission_of(r, F::kEnrollmentStageKey), {"outcome"}, text("not_admitted"));
       },
       "equal rollout admission floor changed"},
      {"revision 4 to 4 with another authority state",
       {},
       [](JsonValue& r) {
         put(admission_of(r, F::kEnrollmentStageKey), {"authority_state_digest"},
             text(kOtherDigest));
       },
       "equal rollout admission floor changed"},
      {"revision 4 to 4.0",
       {},
       revision(F::kEnrollmentStageKey, JsonValue::from_double(4.0)),
       "rollout admission floor revision is invalid"},
  });
}

TEST(JournalTransition, CredentialTargetAuthority) {
  const auto issued = [](std::string_view when) {
    return [=](JsonValue& r) { put(floor_of(r), {"issued_at"}, text(when)); };
  };
  const auto state = [](std::string_view value) {
    return [=](JsonValue& r) { put(anchor_of(r), {"authority_state"}, text(value)); };
  };
  const auto bundle_revision = [](std::uint64_t value) {
    return [=](JsonValue& r) {
      put(r, {"bundle_floors", F::kScopeKey, "bundle_revision"}, number(value));
    };
  };
  const auto generation = [](std::size_t index, std::uint64_t revision) {
    return [=](JsonValue& r) {
      put(at(floor_of(r), {"target_generations"}).as_array()[index], {"generation_revision"},
          number(revision));
    };
  };
  const Edit later = issued("2026-01-01T00:00:10Z");
  expect_rows({
      {"previous without authority maps",
       [](JsonValue& r) {
         drop(r, {"credential_target_envelope_floors"});
         drop(r, {"managed_online_freshness_completions"});
         drop(r, {"credential_target_delivery_anchors"});
       },
       {},
       ""},
      {"next drops all three maps",
       {},
       [](JsonValue& r) {
         drop(r, {"credential_target_envelope_floors"});
         drop(r, {"managed_online_freshness_completions"});
         drop(r, {"credential_target_delivery_anchors"});
       },
       "credential target authority was removed after introduction"},
      {"next drops one map",
       {},
       [](JsonValue& r) { drop(r, {"managed_online_freshness_completions"}); },
       "credential target authority triplet is incomplete"},
      {"a reset keeps the old installation's authority", prepare_reset,
       both(complete_reset,
            [](JsonValue& r) {
              JsonValue slot = F::baseline();
              for (const std::string_view map :
                   {"credential_target_envelope_floors", "managed_online_freshness_completions",
                    "credential_target_delivery_anchors"}) {
                put(r, {map}, copy(at(F::record(slot), {map})));
              }
            }),
       "installation reset retained old credential target authority"},
      {"scope removed",
       {},
       [](JsonValue& r) {
         drop(r, {"credential_target_envelope_floors", F::kScopeKey});
       },
       "current credential target scope was removed"},
      {"a new scope added beside the old one",
       {},
       [](JsonValue& r) {
         put(r, {"credential_target_envelope_floors", "binding=new"}, empty_object());
       },
       ""},
      {"previous anchor missing",
       [](JsonValue& r) {
         drop(r, {"credential_target_delivery_anchors", F::kScopeKey});
       },
       {},
       "old credential target anchor is missing"},
      {"next anchor missing",
       {},
       [](JsonValue& r) {
         drop(r, {"credential_target_delivery_anchors", F::kScopeKey});
       },
       "new credential target anchor is missing"},
      {"anchor without state",
       {},
       [](JsonValue& r) { drop(anchor_of(r), {"authority_state"}); },
       "journal authority_state is invalid"},
      {"prepared to enforced", {}, state("enforced"), ""},
      {"prepared to rolled_back", {}, state("rolled_back"), ""},
      {"prepared to recovered", {}, state("recovered"), ""},
      {"enforced to prepared", state("enforced"), state("prepared"),
       "credential target authority state regressed"},
      {"enforced to enforced", state("enforced"), state("enforced"), ""},
      {"rolled_back to prepared", state("rolled_back"), state("prepared"), ""},
      {"rolled_back to enforced", state("rolled_back"), state("enforced"),
       "credential target authority state regressed"},
      {"recovered to prepared", state("recovered"), state("prepared"), ""},
      {"recovered to enforced", state("recovered"), state("enforced"),
       "credential target authority state regressed"},
      {"a state outside the four", state("rejected"), state("rejected"),
       "credential target authority state regressed"},
      {"previous bundle floor missing",
       [](JsonValue& r) {
         drop(r, {"bundle_floors", F::kScopeKey});
       },
       {},
       "old credential target bundle floor is missing"},
      {"next bundle floor missing",
       {},
       [](JsonValue& r) {
         drop(r, {"bundle_floors", F::kScopeKey});
       },
       "new credential target bundle floor is missing"},
      {"next revision a text",
       {},
       [](JsonValue& r) {
         put(r, {"bundle_floors", F::kScopeKey, "bundle_revision"}, text("5"));
       },
       "new credential target bundle revision is invalid"},
      {"bundle revision 4 to 3",
       {},
       bundle_revision(3),
       "credential target bundle revision regressed"},
      {"bundle revision 4 to 4 with another digest",
       {},
       [](JsonValue& r) {
         put(r, {"bundle_floors", F::kScopeKey, "bundle_digest"}, text(kOtherDigest));
       },
       "equal credential target bundle revision changed"},
      {"bundle revision 4 to 5", {}, bundle_revision(5), ""},
      {"earlier envelope with a higher bundle revision",
       {},
       both(bundle_revision(5), issued("2025-12-31T23:59:59Z")),
       "credential target envelope floor regressed"},
      {"same issue time, another envelope",
       {},
       [](JsonValue& r) { put(floor_of(r), {"envelope_digest"}, text(kOtherDigest)); },
       "equal credential target envelope time changed"},
      {"same instant written alike passes", {}, issued("2026-01-01T00:00:00Z"), ""},
      {"issue time not a date",
       {},
       issued("2026-01-01T00:00:00"),
       "credential target issued_at is invalid"},
      {"later envelope of another plan",
       {},
       both(later,
            [](JsonValue& r) {
              put(floor_of(r), {"credential_target_plan_digest"}, text(kOtherDigest));
            }),
       "credential target plan changed"},
      {"later envelope with the same targets at higher revisions",
       {},
       both(later, generation(0, 2)),
       ""},
      {"later envelope with a target dropped",
       {},
       both(later,
            [](JsonValue& r) { at(floor_of(r), {"target_generations"}).as_array().pop_back(); }),
       "credential target set changed"},
      {"later envelope with a target renamed",
       {},
       both(later,
            [](JsonValue& r) {
              put(at(floor_of(r), {"target_generations"}).as_array()[1], {"target_id"},
                  text("ctg_CCCCCCCCCCCCCCCCCCCCCC"));
            }),
       "credential target set changed"},
      {"later envelope with a generation lowered",
       {},
       both(later, generation(1, 2)),
       "credential target generation regressed"},
      {"later envelope with a generation revision 3.0",
       {},
       both(later,
            [](JsonValue& r) {
              put(at(floor_of(r), {"target_generations"}).as_array()[1], {"generation_revision"},
                  JsonValue::from_double(3.0));
            }),
       "credential target generation revision is invalid"},
      {"later envelope without generations",
       {},
       both(later, [](JsonValue& r) { drop(floor_of(r), {"target_generations"}); }),
       "credential target generations are invalid"},
  });
}

// A previous document holding a number outside the canonical subset has no
// chain digest, so the whole check stops at the chain; the family checks
// still refuse it on their own.
TEST(JournalTransition, PreviousRevisionsOfAnotherNumberKind) {
  JsonValue previous = F::baseline();
  put(at(F::record(previous), {"rollout_admission_floors", F::kEnrollmentStageKey}),
      {"authority_revision"}, JsonValue::from_i64(-1));
  JsonValue next = F::successor(F::baseline());
  EXPECT_EQ(answer(journal::semantics::validate_rollout_admission_transition(previous, next)),
            "rollout admission floor revision is invalid");
  previous = F::baseline();
  put(F::record(previous), {"bundle_floors", F::kScopeKey, "bundle_revision"},
      JsonValue::from_double(4.0));
  EXPECT_EQ(
      answer(journal::semantics::validate_credential_target_authority_transition(previous, next)),
      "old credential target bundle revision is invalid");
}

TEST(JournalTransition, CurrentInstallationAndSecrecyFloor) {
  const auto floor = [](std::string_view mode) {
    return [=](JsonValue& r) { put(current_of(r), {"minimum_delivery_mode"}, text(mode)); };
  };
  const Edit unanchored = [](JsonValue& r) {
    drop(current_of(r), {"registration_receipt_digest"});
  };
  expect_rows({
      {"legacy to enforced", {}, floor("envelope_enforced"), ""},
      {"enforced to legacy", floor("envelope_enforced"), floor("legacy_plaintext"),
       "installation secrecy floor regressed"},
      {"a floor of another name", floor("envelope_prepared"), floor("envelope_prepared"),
       "installation secrecy floor regressed"},
      {"next without the floor",
       {},
       [](JsonValue& r) { drop(current_of(r), {"minimum_delivery_mode"}); },
       "journal minimum_delivery_mode is invalid"},
      {"current record vanishes", unanchored,
       [](JsonValue& r) {
         drop(r, {"installation_records", F::kCurrentRecordKey});
       },
       "current installation record is missing"},
      {"first record of the installation added",
       [](JsonValue& r) { put(r, {"installation_records"}, empty_object()); },
       both(restore_current, unanchored), ""},
      {"previous held only other installations",
       [](JsonValue& r) {
         drop(r, {"installation_records", F::kCurrentRecordKey});
       },
       both(restore_current, unanchored), "current installation record is missing"},
  });
  // Reached only when the pointer step has not read the pointers first.
  JsonValue previous = F::baseline();
  JsonValue next = F::successor(previous);
  put(F::record(next), {"current_installation_id"}, number(7));
  EXPECT_EQ(answer(journal::semantics::validate_current_installation_transition(previous, next)),
            "current installation id is invalid");
  put(next, {"journal_record"}, text("x"));
  EXPECT_EQ(answer(journal::semantics::validate_current_installation_transition(previous, next)),
            "journal journal_record is invalid");
}

TEST(JournalTransition, CredentialKeyRecords) {
  const auto key = [](std::function<void(JsonValue&)> edit) { return with_key(std::move(edit)); };
  const auto no_keys = [](JsonValue& r) { put(r, {"key_records"}, empty_object()); };
  const Edit baseline_keys = with_key([](JsonValue&) {});
  // The record's keys beside a second one, which replaces any second one there.
  const auto add_key = [](std::function<void(JsonValue&)> edit) {
    return [=](JsonValue& r) {
      JsonValue second = baseline_key();
      put(second, {"provider_key_name"}, text("Tessaryn.Phase9.Credential.QQQQQQQQQQQQQQQQQQQQQQ"));
      put(second, {"key_id"}, text(kOtherKeyId));
      edit(second);
      std::vector<JsonValue> keys;
      for (const json::JsonMember& entry : at(r, {"key_records"}).as_object()) {
        if (!json::json_values_equal(*entry.value.find("provider_key_name"),
                                     *second.find("provider_key_name"))) {
          keys.push_back(copy(entry.value));
        }
      }
      keys.push_back(std::move(second));
      set_keys(r, std::move(keys));
    };
  };
  const auto with_state = [](std::string_view state) {
    return [=](JsonValue& k) { put(k, {"state"}, text(state)); };
  };
  const auto reset_intent = [](JsonValue& k) { as_delete_pending(k, "installation_reset"); };
  const auto key_only_intent = [](JsonValue& k) { as_delete_pending(k, "key_only"); };
  expect_rows({
      // The record itself.
      {"empty on both sides", no_keys, no_keys, ""},
      {"previous key records not an object",
       [](JsonValue& r) { put(r, {"key_records"}, number(0)); },
       {},
       "journal key_records is invalid"},
      {"a first key allocated", no_keys, key(as_allocation_pending), ""},
      {"a first key appearing in approval", no_keys, key(as_pending_owner_approval),
       "credential provider key added without allocation intent"},
      {"an active key removed",
       {},
       no_keys,
       "credential provider key removed without delete intent"},
      {"a deleting key removed without scope", key([](JsonValue& k) {
         as_delete_pending(k, "key_only");
         drop(k, {"delete_scope"});
       }),
       no_keys, "journal delete_scope is invalid"},
      {"a key-only deletion completed", key(key_only_intent), no_keys, ""},
      {"a reset key removed while the pointer stays", key(reset_intent), no_keys,
       "installation reset did not select replacement"},
      {"a reset key removed by its reset", prepare_reset, complete_reset, ""},
      {"a reset key of another replacement removed by the reset", key([](JsonValue& k) {
         as_delete_pending(k, "installation_reset");
         put(k, {"replacement_installation_id"}, text(kOtherInstallation));
       }),
       complete_reset, "installation reset did not select replacement"},
      {"a key-only deletion completed by a reset", both(prepare_reset, add_key(key_only_intent)),
       complete_reset, "key-only deletion changed installation pointer"},
      {"a deletion of an unknown scope completed", key([](JsonValue& k) {
         as_delete_pending(k, "key_only");
         put(k, {"delete_scope"}, text("everything"));
       }),
       no_keys, "unknown completed credential delete scope"},
      // Identity.
      {"device changed",
       {},
       key([](JsonValue& k) { put(k, {"device_id"}, text("device-2")); }),
       "credential key immutable field changed: device_id"},
      {"installation changed",
       {},
       key([](JsonValue& k) { put(k, {"installation_id"}, text(kOtherInstallation)); }),
       "credential key immutable field changed: installation_id"},
      {"algorithm changed",
       {},
       key([](JsonValue& k) { put(k, {"algorithm"}, text("rsa-oaep-2048")); }),
       "credential key immutable field changed: algorithm"},
      {"provider name changed under one server key id", key(key_only_intent), key([](JsonValue& k) {
         put(k, {"state"}, text("allocation_pending"));
         put(k, {"provider_key_name"}, text("Tessaryn.Phase9.Credential.QQQQQQQQQQQQQQQQQQQQQQ"));
       }),
       "credential key immutable field changed: provider_key_name"},
      // Public key digest.
      {"digest set on leaving allocation", key(as_allocation_pending),
       key(as_pending_owner_approval), ""},
      {"digest changed in the proof step", key(as_pending_owner_approval), key([](JsonValue& k) {
         as_pending_proof(k);
         put(k, {"public_key_sha256"}, text(kOtherDigest));
       }),
       "credential public key digest changed"},
      {"digest removed",
       {},
       key([](JsonValue& k) { drop(k, {"public_key_sha256"}); }),
       "credential public key digest changed"},
      {"digest added outside allocation", key([](JsonValue& k) { drop(k, {"public_key_sha256"}); }),
       baseline_keys, "credential public key digest changed"},
      // Enrollment capability.
      {"capability refreshed in approval", key(as_pending_owner_approval), key([](JsonValue& k) {
         as_pending_owner_approval(k);
         put(k, {"enrollment_capability", "schema_version"}, number(2));
       }),
       ""},
      {"capability refreshed with another handle", key(as_pending_owner_approval),
       key([](JsonValue& k) {
         as_pending_owner_approval(k);
         put(k, {"enrollment_capability", "schema_version"}, number(2));
         put(k, {"pending_key_handle"}, text(kOtherHandle));
       }),
       "credential enrollment capability refresh changed unrelated fields"},
      {"capability dropped on activation", key(as_pending_proof), baseline_keys, ""},
      {"capability changed while pending proof", key(as_pending_proof), key([](JsonValue& k) {
         as_pending_proof(k);
         put(k, {"enrollment_capability", "schema_version"}, number(2));
       }),
       "credential enrollment capability changed outside pending approval or activation"},
      {"capability added to an active key",
       {},
       key([](JsonValue& k) { put(k, {"enrollment_capability"}, empty_object()); }),
       "credential enrollment capability changed outside pending approval or activation"},
      // Pending handle.
      {"handle changed", key(as_allocation_pending), key([](JsonValue& k) {
         as_allocation_pending(k);
         put(k, {"pending_key_handle"}, text(kOtherHandle));
       }),
       "credential pending handle changed"},
      {"handle dropped", key([](JsonValue& k) { put(k, {"pending_key_handle"}, text(kHandle)); }),
       baseline_keys, ""},
      {"handle added",
       {},
       key([](JsonValue& k) { put(k, {"pending_key_handle"}, text(kHandle)); }),
       ""},
      // Server key id.
      {"server key id set in the proof step", key(as_pending_owner_approval), key(as_pending_proof),
       ""},
      {"server key id changed",
       {},
       key([](JsonValue& k) { put(k, {"key_id"}, text(kOtherKeyId)); }),
       "credential server key id changed"},
      {"server key id removed",
       {},
       key([](JsonValue& k) { drop(k, {"key_id"}); }),
       "credential server key id changed"},
      // Binding and lineage.
      {"binding without lineage", key(as_pending_owner_approval), key([](JsonValue& k) {
         as_pending_proof(k);
         drop(k, {"installation_lineage_id"});
       }),
       "credential binding and lineage must appear together"},
      {"binding changed",
       {},
       key([](JsonValue& k) { put(k, {"account_device_binding_id"}, text(kOtherBinding)); }),
       "credential account binding or lineage changed"},
      {"lineage removed with the binding",
       {},
       key([](JsonValue& k) {
         drop(k, {"account_device_binding_id"});
         drop(k, {"installation_lineage_id"});
       }),
       "credential account binding or lineage changed"},
      {"binding added outside the proof step", key(as_allocation_pending), key([](JsonValue& k) {
         as_pending_owner_approval(k);
         put(k, {"account_device_binding_id"}, text(F::kBinding));
         put(k, {"installation_lineage_id"}, text(F::kLineage));
       }),
       "credential account binding or lineage changed"},
      // New delete intent.
      {"reset intent on the current key", {}, key(reset_intent), ""},
      {"key-only intent on a retired key", add_key(with_state("retired")), add_key(key_only_intent),
       ""},
      {"key-only intent on a revoked key", add_key(with_state("revoked")), add_key(key_only_intent),
       ""},
      {"intent recorded while the pointer moves",
       both(prepare_reset, add_key(with_state("retired"))),
       both(complete_reset,
            [](JsonValue& r) {
              JsonValue second = baseline_key();
              put(second, {"provider_key_name"},
                  text("Tessaryn.Phase9.Credential.QQQQQQQQQQQQQQQQQQQQQQ"));
              put(second, {"key_id"}, text(kOtherKeyId));
              as_delete_pending(second, "key_only");
              std::vector<JsonValue> keys;
              keys.push_back(std::move(second));
              set_keys(r, std::move(keys));
            }),
       "delete intent changed current installation pointer"},
      {"intent without scope",
       {},
       key([](JsonValue& k) {
         as_delete_pending(k, "key_only");
         drop(k, {"delete_scope"});
       }),
       "journal delete_scope is invalid"},
      {"reset intent on a retired key", add_key(with_state("retired")), add_key(reset_intent),
       "installation reset requires current predecessor"},
      {"reset intent on a key of another installation",
       key([](JsonValue& k) { put(k, {"installation_id"}, text(kOtherInstallation)); }),
       key([](JsonValue& k) {
         put(k, {"installation_id"}, text(kOtherInstallation));
         as_delete_pending(k, "installation_reset");
       }),
       "installation reset key does not match current pointer"},
      {"reset intent replacing the current installation by itself",
       {},
       key([](JsonValue& k) {
         as_delete_pending(k, "installation_reset");
         put(k, {"replacement_installation_id"}, text(F::kInstallation));
       }),
       "installation reset key does not match current pointer"},
      {"reset intent without a current installation record",
       [](JsonValue& r) { put(current_of(r), {"state"}, text("retired")); },
       both([](JsonValue& r) { put(current_of(r), {"state"}, text("retired")); },
            key(reset_intent)),
       "installation reset current record is missing"},
      {"reset intent on a key the current record does not name",
       [](JsonValue& r) { put(current_of(r), {"key_id"}, text(kOtherKeyId)); },
       both([](JsonValue& r) { put(current_of(r), {"key_id"}, text(kOtherKeyId)); },
            key(reset_intent)),
       "installation reset key does not match current record"},
      {"key-only intent on an active key",
       {},
       key(key_only_intent),
       "key-only delete requires retired or revoked predecessor"},
      {"intent of an unknown scope",
       {},
       key([](JsonValue& k) {
         as_delete_pending(k, "key_only");
         put(k, {"delete_scope"}, text("everything"));
       }),
       "unknown credential delete scope"},
      // Recorded delete intent.
      {"recorded intent unchanged", key(reset_intent), key(reset_intent), ""},
      {"recorded intent with another receipt", key(reset_intent), key([](JsonValue& k) {
         as_delete_pending(k, "installation_reset");
         put(k, {"delete_receipt_digest"}, text(kOtherDigest));
       }),
       "credential delete intent changed after commit"},
      // Other members and states are left to the contract.
      {"active to retiring", {}, key(with_state("retiring")), ""},
      {"pending proof to active", key(as_pending_proof), baseline_keys, ""},
  });
}

TEST(JournalTransition, NeitherDocumentIsChanged) {
  JsonValue previous = F::baseline();
  JsonValue next = F::successor(previous);
  put(F::record(next), {"profile_keyset_floor", "keyset_version"}, number(2));
  const JsonValue previous_before = copy(previous);
  const JsonValue next_before = copy(next);
  EXPECT_FALSE(journal::validate_journal_transition(previous, next));
  EXPECT_TRUE(json::json_values_equal(previous, previous_before));
  EXPECT_TRUE(json::json_values_equal(next, next_before));
}

}  // namespace
}  // namespace tessaryn::testing
