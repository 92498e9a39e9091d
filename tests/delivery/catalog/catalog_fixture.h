#pragma once

// A bound device (real journal, key store holding its enrolled credential
// key) and the test provider's catalog bundles addressed to it, minted at the
// test's clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "catalog_provider.h"
#include "delivery/catalog/bundle_verification.h"
#include "delivery/catalog/bundle_verifier.h"
#include "delivery/catalog/journal_context.h"
#include "delivery/catalog/member_credentials.h"
#include "device_journal.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

using testing::BundleMode;
using testing::CatalogBundleSpec;
using testing::CatalogConnectionSpec;
using testing::CatalogMemberSpec;

// The result passed (an empty code) or failed with exactly the code.
template <class T>
void expect_code(const Result<T>& result, std::string_view code) {
  if (code.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), code);
  }
}

// Bundles verify only under the test profile root, which signs the test
// provider's keysets: a build without the test trust anchors skips the tests
// that open or verify one.
#ifdef TESSARYN_TEST_ANCHORS
#define SKIP_WITHOUT_TEST_PROFILE_ROOT() static_cast<void>(0)
#else
#define SKIP_WITHOUT_TEST_PROFILE_ROOT() \
  GTEST_SKIP() << "the build does not carry the test profile root (cmake/test-trust-anchors.cmake)"
#endif

// The verifier the tests hand the road, built once.
const ManagedBundleVerifier& test_verifier();

class CatalogRoadTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A bundle of the mode at the test's `now`, with the device's ids and a
  // keyset above the journal's floor.
  CatalogBundleSpec spec(BundleMode mode = BundleMode::kLegacy) const;
  // A later bundle: revision `revision`, its envelopes re-sealed at that revision.
  CatalogBundleSpec later_spec(BundleMode mode, std::uint64_t revision) const;
  json::JsonValue bundle(const CatalogBundleSpec& spec) const;
  std::string text(const CatalogBundleSpec& spec) const;
  static std::string text_of(const json::JsonValue& bundle);

  // Verifies the bundle and opens one member of it, as the backend's secret
  // step does.
  Result<OpenedMemberCredentials> open(std::string_view bundle_text, std::string_view member_id,
                                       const DateTime& at);
  Result<OpenedMemberCredentials> open(std::string_view bundle_text, std::string_view member_id) {
    return open(bundle_text, member_id, now_);
  }
  VerifiedManagedBundle verified(std::string_view bundle_text);
  Result<OpenedMemberCredentials> open_verified(const VerifiedManagedBundle& bundle,
                                                std::string_view member_id);
  // The scope's entry of a journal map, or null.
  const json::JsonValue* scope_entry(std::string_view map) const;
  // The current installation record.
  const json::JsonValue& installation() const;
  // A copy of the journal's document whose installation has the minimum.
  json::JsonValue document_with_minimum(std::string_view minimum_delivery_mode) const;
  // Every later journal write fails (and the journal remembers it).
  void break_journal_writes();

  journal::ProtectedJournal& journal() { return device_->journal(); }
  const json::JsonValue& record() const { return device_->record(); }
  std::uint64_t sequence() const { return device_->journal().sequence(); }

  std::unique_ptr<testing::DeviceJournal> device_;
  testing::TestCatalogProvider provider_;
  testing::TargetScopeIds scope_;
  std::string provider_key_name_;
  std::vector<std::uint8_t> public_key_;
  DateTime now_;
  std::string scope_key_;
};

}  // namespace tessaryn::delivery::catalog
