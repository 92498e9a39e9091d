// The catalog road end to end in process: plan a connection, open its
// members, record the bundle in the journal, and move delivery modes.

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "delivery/catalog/bundle_verification.h"
#include "delivery/catalog/connection_plan.h"
#include "delivery/catalog/member_credentials.h"
#include "json/reader.h"

namespace tessaryn::delivery::catalog {
namespace {

json::JsonValue default_policy() {
  return *json::parse_strict_json(
      R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},)"
      R"("split":{"enabled":false,"mode":"allow","domains":[],"applications":[]},)"
      R"("lan_bypass":false})");
}

TEST_F(CatalogRoadTest, PlansAndOpensTheFirstMemberThenTheSecondCommitsNothing) {
  const std::string bundle_text = text(spec());
  auto plan = resolve_managed_connection(test_verifier(), bundle_text,
                                         testing::catalog_connection_id(0), default_policy(),
                                         journal(), now_);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->members.size(), 1u);
  EXPECT_EQ(plan->max_attempts, 1u);
  EXPECT_EQ(plan->members[0].member_id, testing::catalog_member_id(0));

  const std::uint64_t before = sequence();
  auto verified = verify_accepted_managed_bundle(test_verifier(), bundle_text, journal(), now_);
  ASSERT_TRUE(verified) << verified.error();
  auto opened = open_managed_member_credentials(test_verifier(), *verified,
                                                testing::catalog_member_id(0), journal(),
                                                device_->keys(), device_->clock());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(sequence(), before + 1);
  auto payload = build_member_secret_payload(std::move(*opened));
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->transport, ipc::TransportKind::naive);
  EXPECT_EQ(payload->member_id, testing::catalog_member_id(0));

  auto again = verify_accepted_managed_bundle(test_verifier(), bundle_text, journal(), now_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->same_as_floor);
  auto second = open_managed_member_credentials(test_verifier(), *again,
                                                testing::catalog_member_id(1), journal(),
                                                device_->keys(), device_->clock());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(sequence(), before + 1);
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
