// Verifying an accepted catalog bundle as a whole: size, contract, keyset,
// signature and time, the link to this installation, the client
// capabilities and the subscription.

#include <gtest/gtest.h>

#include <functional>

#include "catalog_fixture.h"
#include "delivery/catalog/bundle_verification.h"
#include "json/reader.h"

namespace tessaryn::delivery::catalog {
namespace {

using testing::shifted;
using testing::timestamp;

// The limit is inclusive: a text of exactly kMaxBundleBytes verifies and one more byte fails. Text
// that is empty, too long or not JSON gives the same code.
TEST_F(CatalogRoadTest, BundleSizeLimits) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  const std::string valid = text(spec());
  expect_code(verify_accepted_managed_bundle(test_verifier(), "", journal(), now_),
              "MANAGED_BUNDLE_INCOMPLETE");
  std::string padded = valid;
  // Spaces after a JSON value are plain whitespace, so the padded text is still the same valid
  // bundle and its length is the only thing under test.
  padded.resize(kMaxBundleBytes, ' ');
  expect_code(verify_accepted_managed_bundle(test_verifier(), padded, journal(), now_), "");
  padded.push_back(' ');
  expect_code(verify_accepted_managed_bundle(test_verifier(), padded, journal(), now_),
              "MANAGED_BUNDLE_INCOMPLETE");
  // Without its first character the text has lost its opening brace and no longer parses.
  expect_code(verify_accepted_managed_bundle(test_verifier(), valid.substr(1), journal(), now_),
              "MANAGED_BUNDLE_INCOMPLETE");
}

// Each row changes a fresh spec, or the ids the bundle is addressed to, before the bundle is
// minted, then verifies the text against the unchanged journal. An empty code means the bundle
// must pass.
TEST_F(CatalogRoadTest, BundleTable) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  using Edit = std::function<void(CatalogBundleSpec&, testing::TargetScopeIds&)>;
  // Makes an edit that replaces the whole subscription. The placeholders are filled when the edit
  // runs: NOW becomes now_ and LATER becomes one hour after it, so "expiring now" means the very
  // second of verification. Only the first occurrence of each placeholder is replaced.
  auto subscription = [this](std::string json_text) {
    return [this, json_text](CatalogBundleSpec& s, testing::TargetScopeIds&) {
      std::string filled = json_text;
      const auto at = filled.find("NOW");
      if (at != std::string::npos) filled.replace(at, 3, timestamp(now_));
      const auto later = filled.find("LATER");
      if (later != std::string::npos) filled.replace(later, 5, timestamp(shifted(now_, 3600)));
      s.bundle.subscription = *json::parse_strict_json(filled);
    };
  };
  // Moves one time in the client capabilities to an offset from the payload's own issued_at, so
  // the length of the window is exact: 901 sets an end 901 s after issue. The member name is kept
  // as a view, so callers must pass text that outlives the edit, such as a literal.
  auto capabilities = [](std::string_view member, std::int64_t offset) {
    return [member, offset](CatalogBundleSpec& s, testing::TargetScopeIds&) {
      s.edit_catalog_payload = [member, offset](json::JsonValue& payload) {
        json::JsonObject& caps = payload.as_object().find("client_capabilities")->as_object();
        const DateTime issued = *parse_rfc3339(caps.find("issued_at")->as_string());
        caps.insert_or_assign(member, json::JsonValue(timestamp(shifted(issued, offset))));
      };
    };
  };
  // The row "now at cache_until" needs no edit: it verifies the valid bundle 86400 s later and
  // expects a failure, so the end of the window is exclusive.
  struct Case {
    const char* what;
    Edit edit;
    std::string_view code;
    std::int64_t at = 0;  // the verification's now, after the test's
  };
  const std::vector<Case> cases = {
      {"a valid bundle", [](auto&, auto&) {}, ""},
      {"server time 300 s ahead",
       [this](CatalogBundleSpec& s, auto&) { s.bundle.server_time = shifted(now_, 300); }, ""},
      {"server time 301 s ahead",
       [this](CatalogBundleSpec& s, auto&) { s.bundle.server_time = shifted(now_, 301); },
       "MANAGED_BUNDLE_SIGNATURE_INVALID"},
      {"verified_until 901 s after issue", capabilities("verified_until", 901),
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"cache_until a day and a second after issue", capabilities("cache_until", 86401),
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"now at cache_until", [](auto&, auto&) {}, "MANAGED_BUNDLE_LINK_INVALID", 86400},
      {"another installation",
       [](auto&, testing::TargetScopeIds& scope) {
         // Only the copy of the ids used for minting changes. The journal keeps the device's own
         // id, and the mismatch between the two is what has to be found.
         scope.installation_id = "ins_OtherInstallation00000";
       },
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"another lineage",
       [](auto&, testing::TargetScopeIds& scope) {
         scope.installation_lineage_id = "ilg_OtherLineage0000000000";
       },
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"a keyset below the journal's floor",
       [this](CatalogBundleSpec& s, auto&) {
         // The first argument is the keyset version: 2 lies below the journal's floor of 3,
         // whereas spec() uses 4. The signature is made in the normal way, so the version is what
         // fails.
         s.bundle.profile_keyset =
             provider_.profiles().sign_keyset(provider_.profiles().keyset_payload(2, now_, 2));
       },
       "PROFILE_KEYSET_REPLAY"},
      {"signed by a key the keyset does not hold",
       [](CatalogBundleSpec& s, auto&) { s.bundle.signing_key = 5; },
       "MANAGED_BUNDLE_SIGNATURE_INVALID"},
      {"grace without expires_at", subscription(R"({"state":"grace","managed_access":true})"),
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"grace expiring now",
       subscription(R"({"state":"grace","managed_access":true,"expires_at":"NOW"})"),
       "SUBSCRIPTION_INACTIVE"},
      {"grace expiring later",
       subscription(R"({"state":"grace","managed_access":true,"expires_at":"LATER"})"), ""},
      {"admin override without expires_at",
       subscription(R"({"state":"admin_override","managed_access":true})"), ""},
      {"admin override with expires_at",
       subscription(R"({"state":"admin_override","managed_access":true,"expires_at":"LATER"})"),
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"admin override without managed access",
       subscription(R"({"state":"admin_override","managed_access":false})"),
       "SUBSCRIPTION_INACTIVE"},
      {"inactive with a later expires_at",
       subscription(R"({"state":"inactive","managed_access":true,"expires_at":"LATER"})"),
       "SUBSCRIPTION_INACTIVE"},
      {"active without expires_at", subscription(R"({"state":"active","managed_access":true})"),
       ""},
      {"active expiring now",
       subscription(R"({"state":"active","managed_access":true,"expires_at":"NOW"})"),
       "SUBSCRIPTION_INACTIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogBundleSpec bundle_spec = spec();
    // The ids are copied for each row, so an edit to them cannot leak into the rows that follow.
    testing::TargetScopeIds scope = scope_;
    c.edit(bundle_spec, scope);
    const std::string bundle_text =
        text_of(provider_.bundle(scope, public_key_, std::move(bundle_spec)));
    expect_code(verify_accepted_managed_bundle(test_verifier(), bundle_text, journal(),
                                               shifted(now_, c.at)),
                c.code);
  }
}

// Calls check_subscription directly with a fixed time. It needs no verifier or journal, so it also
// runs in builds without the test profile root. A missing or wrongly typed field gives a different
// code from a well-formed subscription that is inactive or contradicts itself.
TEST(CatalogBundleChecks, AMalformedSubscriptionIsIncomplete) {
  const DateTime now = *parse_rfc3339("2026-01-01T00:00:00Z");
  for (const char* payload :
       {R"({})", R"({"subscription":{}})", R"({"subscription":{"state":1,"managed_access":true}})",
        R"({"subscription":{"state":"active"}})", R"({"subscription":[]})"}) {
    SCOPED_TRACE(payload);
    auto checked = check_subscription(*json::parse_strict_json(payload), now);
    // A failed assertion leaves the test here, so error() is not read from a result that holds a
    // value.
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "MANAGED_BUNDLE_INCOMPLETE");
  }
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
