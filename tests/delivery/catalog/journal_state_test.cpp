// What the catalog road reads of the journal and prepares for it: the
// installation's context, the floors and inventories of a bundle, and the
// delivery mode as the next state after the recorded one.

#include <gtest/gtest.h>

#include <functional>

#include "catalog_fixture.h"
#include "delivery/catalog/bundle_floors.h"
#include "delivery/catalog/bundle_verification.h"
#include "delivery/catalog/delivery_mode.h"
#include "delivery/catalog/shared_checks.h"
#include "json/reader.h"

namespace tessaryn::delivery::catalog {
namespace {

using testing::catalog_member_id;
using testing::shifted;

// Meant for literals known to be valid JSON, since the result is dereferenced without a check.
json::JsonValue parse(std::string_view text) { return *json::parse_strict_json(text); }

// The reference points into the document, so edits through it change the document, which must
// outlive it.
json::JsonObject& record_of(json::JsonValue& document) {
  return document.as_object().find("journal_record")->as_object();
}

// The first entry of a map whose member `name` is the text.
json::JsonMember* entry_with(json::JsonObject& map, std::string_view name, std::string_view value) {
  // The search goes by a member of the value and not by the map key, so tests need not know how
  // the journal forms its keys. The callers dereference the result directly and rely on the
  // fixture's journal holding the entry.
  for (json::JsonMember& entry : map) {
    if (text_member_is(entry.value, name, value)) return &entry;
  }
  return nullptr;
}

// Each case edits a copy of the device's journal and reads the context from it. The first leaves
// the copy alone and must succeed; each of the others makes one change and names the code it must
// produce.
TEST_F(CatalogRoadTest, JournalContextTable) {
  using Edit = std::function<void(json::JsonObject & record, const testing::TargetScopeIds& ids)>;
  auto key_record = [](json::JsonObject& record, std::string_view installation) {
    return entry_with(record.find("key_records")->as_object(), "installation_id", installation);
  };
  // Builds a floor that carries the four scope ids and nothing else. The lineage is a parameter so
  // that a case can make that one id disagree while the other three still match the installation.
  auto scope_record = [](const testing::TargetScopeIds& ids, std::string_view lineage) {
    json::JsonObject floor;
    floor.insert_or_assign("account_device_binding_id",
                           json::JsonValue(ids.account_device_binding_id));
    floor.insert_or_assign("installation_lineage_id", json::JsonValue(lineage));
    floor.insert_or_assign("device_id", json::JsonValue(ids.device_id));
    floor.insert_or_assign("installation_id", json::JsonValue(ids.installation_id));
    return json::JsonValue(std::move(floor));
  };
  struct Case {
    const char* what;
    Edit edit;
    std::string_view code;
  };
  // The codes separate two kinds of trouble. Records that contradict each other give
  // PROTECTED_JOURNAL_CONFLICT, while a missing piece gives PROTECTED_STATE_UNAVAILABLE; the last
  // case shows that an absent credential_floors map counts as missing and is not read as an empty
  // one.
  const std::vector<Case> cases = {
      {"the bound device", [](auto&, auto&) {}, ""},
      {"two bound records of the installation",
       [](json::JsonObject& record, const auto& ids) {
         json::JsonObject& installations = record.find("installation_records")->as_object();
         // The copy is made before the insertion, so it does not depend on a pointer into the map
         // that is about to grow. It keeps the installation id under a new key, which makes two
         // records match the same installation.
         json::JsonValue copy = json::clone_json_value(
             entry_with(installations, "installation_id", ids.installation_id)->value);
         installations.insert_or_assign("device=zzz|installation=copy", std::move(copy));
       },
       "PROTECTED_JOURNAL_CONFLICT"},
      {"a key awaiting recovery beside the active one",
       [&](json::JsonObject& record, const auto& ids) {
         json::JsonValue copy =
             json::clone_json_value(key_record(record, ids.installation_id)->value);
         // The active key record stays in place beside this copy, so the case shows that a pending
         // recovery wins even when a usable key exists.
         copy.as_object().insert_or_assign("state", json::JsonValue("recovery_required"));
         record.find("key_records")->as_object().insert_or_assign("zzz-recovery", std::move(copy));
       },
       "CREDENTIAL_KEY_RECOVERY_REQUIRED"},
      {"an active key of another key id",
       [&](json::JsonObject& record, const auto& ids) {
         // The key stays active but no longer has the key id expected for the installation. That
         // is a contradiction, unlike the retired key below, which leaves no active key at all.
         key_record(record, ids.installation_id)
             ->value.as_object()
             .insert_or_assign("key_id", json::JsonValue("key_OtherOtherOtherOther0"));
       },
       "PROTECTED_JOURNAL_CONFLICT"},
      {"no active key",
       [&](json::JsonObject& record, const auto& ids) {
         key_record(record, ids.installation_id)
             ->value.as_object()
             .insert_or_assign("state", json::JsonValue("retired"));
       },
       "PROTECTED_STATE_UNAVAILABLE"},
      {"two bundle floors of the installation",
       [&](json::JsonObject& record, const auto& ids) {
         json::JsonObject& floors = record.find("bundle_floors")->as_object();
         // Both floors name the installation's own lineage, so the conflict comes from there being
         // two of them and not from a mismatch.
         floors.insert_or_assign("a", scope_record(ids, ids.installation_lineage_id));
         floors.insert_or_assign("b", scope_record(ids, ids.installation_lineage_id));
       },
       "PROTECTED_JOURNAL_CONFLICT"},
      {"a bundle floor of another lineage",
       [&](json::JsonObject& record, const auto& ids) {
         // A single floor this time, with matching device, binding and installation. The foreign
         // lineage alone has to be enough for a conflict.
         record.find("bundle_floors")
             ->as_object()
             .insert_or_assign("a", scope_record(ids, "ilg_OtherLineage0000000000"));
       },
       "PROTECTED_JOURNAL_CONFLICT"},
      {"no credential floors",
       [](json::JsonObject& record, const auto&) { record.erase("credential_floors"); },
       "PROTECTED_STATE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh clone per case keeps the edits from adding up and leaves the device's own journal
    // unchanged.
    json::JsonValue document = json::clone_json_value(device_->document());
    c.edit(record_of(document), scope_);
    auto context = read_managed_delivery_journal_context(document);
    if (c.code.empty()) {
      ASSERT_TRUE(context) << context.error();
      EXPECT_EQ(context->installation_id, scope_.installation_id);
      EXPECT_EQ(context->provider_key_name, provider_key_name_);
      // Null pointers are how the context says that nothing is recorded yet: no bundle has been
      // opened on this device, so there is no floor, delivery record or staged bundle.
      EXPECT_EQ(context->stored_bundle_floor, nullptr);
      EXPECT_EQ(context->stored_delivery_record, nullptr);
      EXPECT_EQ(context->stored_staged_bundle, nullptr);
    } else {
      ASSERT_FALSE(context);
      EXPECT_EQ(context.error(), c.code);
    }
  }
}

TEST(CatalogSharedChecks, SkewDigestsAndSignedPayloads) {
  const DateTime now = *parse_rfc3339("2026-03-01T00:00:00Z");
  // The allowed skew is 300 s inclusive: 300 s ahead of now passes and 301 s fails. The error is
  // the code the caller passed in, here "X".
  EXPECT_TRUE(check_not_after_skew(shifted(now, 300), now, "X"));
  auto late = check_not_after_skew(shifted(now, 301), now, "X");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "X");
  // A number with a fraction has no canonical form here, so the digest fails with the caller's
  // code, while the integer and the string below are digested.
  auto fraction = canonical_digest_or(parse(R"({"a": 1.5})"), "CODE");
  ASSERT_FALSE(fraction);
  EXPECT_EQ(fraction.error(), "CODE");
  EXPECT_EQ(canonical_digest_or(parse(R"({"a": [1, "b"]})"), "CODE")->size(), 43u);
  // The payload is present but is an array. Being there is not enough; it has to be an object.
  auto array_payload = signed_payload_of(parse(R"({"signed_transcript": {"payload": []}})"), "P");
  ASSERT_FALSE(array_payload);
  EXPECT_EQ(array_payload.error(), "P");
  EXPECT_FALSE(delivery_mode_of(nullptr));
  // The cast turns the temporary into an lvalue whose address can be taken. The temporary lives
  // until the end of the whole comparison, so the pointer stays valid while it is used.
  EXPECT_EQ(delivery_mode_of(&static_cast<const json::JsonValue&>(
                parse(R"({"delivery_mode": "envelope_prepared"})"))),
            "envelope_prepared");
}

// Floor and inventory maps of a kind: `count` entries keyed k0.., each with
// its identifying member.
json::JsonValue numbered_map(std::size_t count, std::string_view member, std::size_t from = 0) {
  // `from` shifts the numbering: count 1 with from 2 gives the single entry k2 holding item-2.
  // Maps built with overlapping ranges therefore share the same keys and ids, which lets the tests
  // say which items are old and which are new.
  json::JsonObject map;
  for (std::size_t i = from; i < from + count; ++i) {
    json::JsonObject record;
    record.insert_or_assign("account_device_binding_id", json::JsonValue("adb"));
    record.insert_or_assign("device_id", json::JsonValue("device"));
    record.insert_or_assign(member, json::JsonValue("item-" + std::to_string(i)));
    map.insert_or_assign("k" + std::to_string(i), json::JsonValue(std::move(record)));
  }
  return json::JsonValue(std::move(map));
}

FloorRecords numbered_floors(std::size_t count, std::string_view member, std::size_t from) {
  FloorRecords floors;
  json::JsonValue map = numbered_map(count, member, from);
  // The map is local, so its values can be moved out; the names are copied into the keys of the
  // result.
  for (auto& entry : map.as_object())
    floors.emplace(std::string(entry.name), std::move(entry.value));
  return floors;
}

// Checks each limit from both sides. With a limit of 10 the journal would hold k0 to k8; adding k9
// makes 10 and passes, while adding k9 and k10 makes 11 and is refused. Floors and inventories are
// held to the same limit.
TEST(CatalogFloors, MapLimits) {
  struct Kind {
    std::string_view member;
    std::size_t limit;
  };
  for (const Kind& kind :
       {Kind{"member_id", kCredentialMapLimit}, Kind{"connection_id", kManifestMapLimit},
        Kind{"catalog_id", kRoutingMapLimit}}) {
    SCOPED_TRACE(kind.member);
    const json::JsonValue journal_map = numbered_map(kind.limit - 1, kind.member);
    const FloorRecords one_more = numbered_floors(1, kind.member, kind.limit - 1);
    const FloorRecords two_more = numbered_floors(2, kind.member, kind.limit - 1);
    // In order: the identifying member, whether the bundle is the recorded one, the bundle's
    // revision, its digest and the limit. The revision 5 and the digest are what a newly admitted
    // record must carry below.
    const InventoryAdmission admission{kind.member, false, 5, "digest", kind.limit};
    auto merged = merge_floor_map(journal_map, one_more, kind.limit);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->size(), kind.limit);
    // The same map serves as floors and as inventory, so each floor has its inventory record and
    // the limit is the only thing left to refuse.
    auto admitted = admit_inventory_records(one_more, journal_map, journal_map, admission);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->size(), kind.limit);
    // Numbering starts at zero, so the one added entry has the index limit - 1.
    const json::JsonValue* added = admitted->find("k" + std::to_string(kind.limit - 1));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(*added->find("first_bundle_revision"), json::JsonValue::from_u64(5));
    EXPECT_EQ(*added->find("admission_bundle_digest"), json::JsonValue("digest"));
    EXPECT_EQ(*added->find(kind.member), json::JsonValue("item-" + std::to_string(kind.limit - 1)));
    for (auto result : {merge_floor_map(journal_map, two_more, kind.limit),
                        admit_inventory_records(two_more, journal_map, journal_map, admission)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "PROTECTED_STATE_UNAVAILABLE");
    }
  }
}

TEST(CatalogFloors, InventoryAdmission) {
  const json::JsonValue floors = numbered_map(2, "member_id");
  json::JsonValue inventory = numbered_map(2, "member_id");
  // The recorded items carry revision 3 and the admission below uses 8, so a kept record can be
  // told from a new one.
  for (auto& entry : inventory.as_object())
    entry.value.as_object().insert_or_assign("first_bundle_revision", json::JsonValue::from_u64(3));
  const InventoryAdmission later{"member_id", false, 8, "digest", 1024};

  // A later revision that adds one member adds exactly one record.
  FloorRecords next = numbered_floors(3, "member_id", 0);
  // k0 and k1 are known and k2 is new. The result holds all three: k0 keeps its first revision 3,
  // and k2 gets 8 from the admission.
  auto admitted = admit_inventory_records(next, floors, inventory, later);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->size(), 3u);
  EXPECT_EQ(*admitted->find("k0")->find("first_bundle_revision"), json::JsonValue::from_u64(3));
  EXPECT_EQ(*admitted->find("k2")->find("first_bundle_revision"), json::JsonValue::from_u64(8));

  // A bundle delivered again brings no new item.
  InventoryAdmission again = later;
  // The input is the one just admitted, so the flag alone turns the new item k2 from an addition
  // into an error: a bundle that equals the recorded one has nothing to add.
  again.same_as_floor = true;
  auto repeated = admit_inventory_records(next, floors, inventory, again);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error(), "PROTECTED_STATE_UNAVAILABLE");

  // A floor without its inventory record spoils every bundle.
  const json::JsonValue floors_only = numbered_map(3, "member_id");
  // The floors run to k2 but the inventory stops at k1. The bundle brings only k0, which is
  // present in both, so the refusal shows that the journal's maps are checked as a whole and not
  // just for the bundle's items.
  auto inconsistent =
      admit_inventory_records(numbered_floors(1, "member_id", 0), floors_only, inventory, later);
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error(), "PROTECTED_STATE_UNAVAILABLE");
}

// The comparison has three results: false for a bundle that goes beyond the floor or meets none,
// true for the recorded bundle delivered again, and an error for one that contradicts the floor.
TEST(CatalogFloors, CompareWithTheBundleFloor) {
  const json::JsonValue floor =
      parse(R"({"account_device_binding_id":"adb","installation_lineage_id":"ilg","device_id":"d",)"
            R"("installation_id":"ins","bundle_id":"bnd","bundle_revision":7,)"
            R"("bundle_payload_digest":"P","bundle_digest":"B"})");
  // The defaults repeat the floor's values, so a case differs from the floor only in what it
  // passes.
  auto payload = [](std::uint64_t revision, std::string_view bundle_id = "bnd",
                    std::string_view device = "d") {
    json::JsonObject object;
    object.insert_or_assign("account_device_binding_id", json::JsonValue("adb"));
    object.insert_or_assign("installation_lineage_id", json::JsonValue("ilg"));
    object.insert_or_assign("device_id", json::JsonValue(device));
    object.insert_or_assign("installation_id", json::JsonValue("ins"));
    object.insert_or_assign("bundle_id", json::JsonValue(bundle_id));
    object.insert_or_assign("bundle_revision", json::JsonValue::from_u64(revision));
    return json::JsonValue(std::move(object));
  };
  // Without a floor nothing is recorded, hence false. Revision 7 with both digests equal is the
  // recorded bundle. Revision 8 may bring new digests, since it replaces revision 7.
  EXPECT_EQ(compare_with_bundle_floor(payload(7), "P", "B", nullptr), false);
  EXPECT_EQ(compare_with_bundle_floor(payload(7), "P", "B", &floor), true);
  EXPECT_EQ(compare_with_bundle_floor(payload(8), "Q", "C", &floor), false);
  struct Case {
    json::JsonValue payload;
    std::string_view payload_digest, bundle_digest, code;
  };
  std::vector<Case> cases;
  // At the floor's own revision both digests and the bundle id must agree; these three cases
  // change one of them at a time.
  cases.push_back({payload(7), "P", "C", "MANAGED_BUNDLE_DIGEST_MISMATCH"});
  cases.push_back({payload(7), "Q", "B", "MANAGED_BUNDLE_DIGEST_MISMATCH"});
  cases.push_back({payload(7, "bnd_other"), "P", "B", "MANAGED_BUNDLE_DIGEST_MISMATCH"});
  // An older revision is refused even with the floor's digests, so a bundle cannot take the
  // installation back.
  cases.push_back({payload(6), "P", "B", "MANAGED_BUNDLE_DIGEST_MISMATCH"});
  // Another device gets the link code although the revision and digests match: the bundle belongs
  // to a different scope and is not a changed version of the recorded one.
  cases.push_back({payload(7, "bnd", "other"), "P", "B", "MANAGED_BUNDLE_LINK_INVALID"});
  for (const Case& c : cases) {
    auto compared = compare_with_bundle_floor(c.payload, c.payload_digest, c.bundle_digest, &floor);
    ASSERT_FALSE(compared);
    EXPECT_EQ(compared.error(), c.code);
  }
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
