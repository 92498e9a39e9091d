// Proves that opening a member leaves no readable copy of its credentials:
// the member's password carries the heap marker; while a member is opened
// every released block of the secret allocator must come back zeroed
// (WipeObserver, which also covers the content key) and no other released
// block may hold the marker, on success and on every kind of failure.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "catalog_fixture.h"
#include "delivery/catalog/member_credentials.h"
#include "heap_marker_scan.h"
#include "wipe_observer.h"

namespace tessaryn::delivery::catalog {
namespace {

using testing::catalog_member_id;

CatalogMemberSpec marked_member() {
  CatalogMemberSpec member;
  member.member_id = catalog_member_id(0);
  json::JsonValue profile = testing::catalog_profile(member);
  profile.as_object().insert_or_assign(
      "password", json::JsonValue(std::string("member-") + testing::kHeapMarker));
  member.profile = std::move(profile);
  return member;
}

// Runs the step with the heap watched.
void watched(const std::function<void()>& step) {
  testing::heap_marker_hits = 0;
  testing::WipeObserver observer;
  testing::heap_marker_watching = true;
  step();
  testing::heap_marker_watching = false;
  EXPECT_EQ(testing::heap_marker_hits.load(), 0u) << "a plain block held the secret";
  EXPECT_EQ(observer.dirty_blocks(), 0u);
  EXPECT_GT(observer.freed_blocks(), 0u);
}

TEST_F(CatalogRoadTest, OpeningAMemberWipesTheKeyAndThePlaintext) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit_plaintext;
    bool claim_recorded = false;  // fails after decryption, at the journal step
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"opened and handed to the renderer", nullptr, false, ""},
      {"a plaintext that is not canonical", [](std::string& t) { t.insert(t.find(':') + 1, " "); },
       false, "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
      {"a plaintext the contract refuses", [](std::string& t) { t.insert(1, R"("extra":"x",)"); },
       false, "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
      {"a journal step that refuses", nullptr, true, "PROTECTED_STATE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device_.reset();  // each case on a device as bound, without the cases before it
    device_ = testing::DeviceJournal::copy_at(testing::DeviceJournal::Stage::kBound);
    CatalogBundleSpec bundle_spec = spec();
    bundle_spec.connections.push_back(testing::default_catalog_connection());
    bundle_spec.connections[0].members[0] = marked_member();
    bundle_spec.connections[0].members[0].edit_plaintext = c.edit_plaintext;
    VerifiedManagedBundle bundle = verified(text(bundle_spec));
    bundle.same_as_floor = c.claim_recorded;
    watched([&] {
      auto opened = open_verified(bundle, catalog_member_id(0));
      if (c.code.empty()) {
        ASSERT_TRUE(opened) << opened.error();
        auto payload = build_member_secret_payload(std::move(*opened));
        ASSERT_TRUE(payload) << payload.error();
      } else {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.code);
      }
    });
  }
}

TEST(CatalogSecretPayloadWipe, ARefusedRecordIsWiped) {
  const std::string secret =
      std::string(R"({"profile":{"password":")") + testing::kHeapMarker + R"("}})";
  watched([&] {
    auto payload = build_member_secret_payload(OpenedMemberCredentials{
        "mem_0000000000000000000000", "quic", crypto::SecretString(secret)});
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), "MIGRATION_REQUIRED");
  });
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
