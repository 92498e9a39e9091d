// Rollout admission's validators as built for the backend: the two contract
// checks and the empty pending maps.

#include "admission/rollout_admission_validators.h"

#include <gtest/gtest.h>

#include "json_text.h"

namespace tessaryn::admission {
namespace {

// One built set of validators serves the whole test, so a failed build or a null provider stops it
// before anything is dereferenced.
TEST(RolloutAdmissionValidators, PackageIdentityAndQueryResponseChecks) {
  auto built = build_rollout_admission_validators(make_service_package_identity_provider());
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(built->pending_challenges.empty());
  EXPECT_TRUE(built->pending_enrollment_handoffs.empty());
  ASSERT_NE(built->package_identity_provider, nullptr);
  // Reading the package identity fails here, yet the checks below still give verdicts, because
  // they are handed their JSON directly.
  EXPECT_EQ(built->package_identity_provider->read_package_identity().error(),
            "ROLLOUT_PACKAGE_IDENTITY_UNAVAILABLE");

  const std::string digest(43, 'D');
  // The extra text is spliced in before the closing brace, so it must bring its own leading comma;
  // empty text leaves exactly five members.
  const auto identity = [&](std::string_view platform, std::string_view product,
                            std::string_view extra) {
    return testing::parse(std::string(R"({"platform":")") + std::string(platform) +
                          R"(","product_id":")" + std::string(product) +
                          R"(","version":"0.5.40","artifact_digest":")" + digest +
                          R"(","signer_digest":")" + digest + "\"" + std::string(extra) + "}");
  };
  // Each rejected row departs from the accepted windows row in one respect only, which ties the
  // verdict to that respect. Product ids have a lower limit: "app" with three characters passes,
  // "ap" with two does not.
  const struct {
    const char* name;
    json::JsonValue value;
    bool valid;
  } identities[] = {
      {"windows", identity("windows", "app.tessaryn.desktop", ""), true},
      {"android", identity("android", "app", ""), true},
      {"platform linux", identity("linux", "app.tessaryn.desktop", ""), false},
      {"two-character product id", identity("windows", "ap", ""), false},
      {"an extra member", identity("windows", "app.tessaryn.desktop", R"(,"channel":"beta")"),
       false},
  };
  for (const auto& c : identities)
    EXPECT_EQ(built->package_identity_validator.is_valid(c.value), c.valid) << c.name;

  // The body has several oddities at once, so only the verdict is pinned, not the member that
  // caused it.
  EXPECT_FALSE(built->query_response_validator.is_valid(testing::parse(
      R"({"schema_version":1,"message_type":"rollout_admission_request","profile_keyset":{},"signed_result":{}})")));
  EXPECT_FALSE(built->query_response_validator.is_valid(testing::parse(R"({})")));
}

}  // namespace
}  // namespace tessaryn::admission
