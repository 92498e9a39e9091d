/*
 * Builds matching inputs for tests of credential targets, all stamped with one cached instant. The
 * free functions supply the time, ids, scope and validators, and the fixture copies the ids and
 * scope into members and gets its keyset from the provider. Its helpers return specs that a test
 * can alter first; bundle_spec also has the provider make an envelope, unless the mode is legacy.
 * Ids and scope both start from road_ids, so envelopes and scope agree until a test changes one of
 * them.
 */
#pragma once

// What the credential-target road's tables share: one scope, the compiled
// contracts, the test provider and its keyset, and a device key without a
// machine, all at a clock taken once per test program.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "admission/profile_trust.h"
#include "delivery/contract_validator_set.h"
#include "delivery/resolved_target_scope.h"
#include "json/canonical.h"
#include "target_provider.h"
#include "test_credential_key.h"

namespace tessaryn::delivery {

inline DateTime road_now() {
  static const DateTime now = [] {
    // Rounded down because the conversion below takes whole seconds: 12:00:00.9 becomes 12:00:00.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return date_time_from_unix(seconds.count()).value();
  }();
  return now;
}

inline DateTime later(std::int64_t seconds) { return testing::shifted(road_now(), seconds); }

// Built on first use and then shared by const reference, so the tests pay for the build once.
inline const ContractValidatorSet& road_validators() {
  static const ContractValidatorSet set = build_contract_validator_set().value();
  return set;
}

inline testing::TargetScopeIds road_ids() {
  testing::TargetScopeIds ids;
  ids.account_device_binding_id = "adb_BindingBindingBinding0";
  ids.installation_lineage_id = "ilg_LineageLineageLineage0";
  ids.device_id = "device-1";
  ids.installation_id = "ins_InstallationInstallat0";
  ids.key_id = "key_KeyKeyKeyKeyKeyKeyKey0";
  return ids;
}

inline ResolvedTargetScope road_scope() {
  const testing::TargetScopeIds ids = road_ids();
  // The values are positional and mostly plain id strings, so two swapped lines could still
  // compile; keep the order of the struct.
  return ResolvedTargetScope{ids.account_device_binding_id,
                             ids.installation_lineage_id,
                             ids.device_id,
                             ids.installation_id,
                             ids.key_id,
                             ids.account_subject,
                             std::string(testing::TestCredentialKey::kName)};
}

// A journal's profile keyset floor before any keyset.
inline json::JsonValue absent_floor() {
  json::JsonObject floor;
  floor.insert_or_assign("state", json::JsonValue("absent"));
  return json::JsonValue(std::move(floor));
}

class TargetRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so a build with another root reports a skip
    // and not a failure.
    if (admission::built_in_profile_root().key_id != testing::kTestProfileRootKeyId)
      GTEST_SKIP() << "the build does not carry the test profile root";
  }

  testing::EnvelopeSpec envelope_spec() const {
    testing::EnvelopeSpec spec;
    spec.issued_at = road_now();
    return spec;
  }
  json::JsonValue envelope(const testing::EnvelopeSpec& spec) const {
    return provider.envelope(ids, testing::TestCredentialKey::public_key(), spec);
  }
  testing::BundleSpec bundle_spec(testing::BundleMode mode = testing::BundleMode::kPrepared) const {
    testing::BundleSpec spec;
    spec.mode = mode;
    spec.server_time = road_now();
    // A clone, so editing one bundle's keyset leaves the fixture's own untouched.
    spec.profile_keyset = json::clone_json_value(keyset);
    if (mode != testing::BundleMode::kLegacy) spec.envelope = envelope(envelope_spec());
    return spec;
  }
  testing::ResponseSpec response_spec() const {
    testing::ResponseSpec spec;
    spec.issued_at = road_now();
    return spec;
  }

  // Must stay declared before keyset, whose initializer calls it; members are initialized in
  // declaration order.
  testing::TestTargetProvider provider;
  testing::TargetScopeIds ids = road_ids();
  ResolvedTargetScope scope = road_scope();
  json::JsonValue keyset = provider.keyset(road_now(), 4);
  json::JsonValue no_floor = absent_floor();
  testing::TestCredentialKey keys;
};

}  // namespace tessaryn::delivery
