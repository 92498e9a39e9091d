// Target material containers in the real store of a private machine root:
// what the store refuses to hand out, what belongs to another scope, the
// plan's profiles, and pruning.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "delivery/scope_keys.h"
#include "delivery/target_material_container.h"
#include "json/canonical.h"
#include "managed_target_scenario.h"

namespace tessaryn::delivery {
namespace {

using json::JsonObject;
using json::JsonValue;

// Each test stores what it reads.
class TargetMaterialContainer : public ::testing::Test {
 protected:
  // A file the store would have written for these bytes.
  std::string plant(std::string_view bytes) {
    // The name is the SHA-256 of the bytes themselves, so even malformed bytes sit under a
    // matching digest and a refusal has to come from their content.
    const std::string digest = json::sha256_base64url(bytes);
    const auto path = device.material_folder() / (digest + ".json");
    // The unnamed stream closes at the end of this statement, so the bytes are written out before
    // the mode changes and before a test reads them.
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
    return digest;
  }
  // The scope key is a parameter so that a test can file a container under a scope other than the
  // device's; the readers look it up by the returned digest.
  std::string store(std::string_view scope_key, const JsonValue& envelope) {
    return device.store()
        .write_target_material(build_target_material_container(scope_key, envelope).value())
        .value();
  }
  JsonValue floor_of(const JsonValue& envelope) {
    return JsonValue(
        target_envelope_floor_to_json(testing::test_envelope_floor(envelope, 0)).value());
  }

  testing::ManagedTargetDevice& device = testing::shared_managed_target_device();
  const JsonValue envelope = testing::test_envelope(0);
};

TEST_F(TargetMaterialContainer, MalformedOrMissingBytesAreUnavailable) {
  const std::string good = build_target_material_container(device.scope_key(), envelope).value();
  std::string fifth = good;
  // Inserted before the closing brace, the extra member leaves the text valid JSON, and z sorts
  // after schema_version.
  fifth.insert(fifth.size() - 1, R"(,"z":1)");
  std::string version_two = good;
  // 18 is the length of the text replaced: 16 characters for the quoted name, one for the colon
  // and one for the digit.
  version_two.replace(version_two.find(R"("schema_version":1)"), 18, R"("schema_version":2)");
  std::string version_float = good;
  version_float.replace(version_float.find(R"("schema_version":1)"), 18, R"("schema_version":1.0)");
  std::string spaced = good;
  // The values stay the same and only a space is added, so this refusal rests on the exact bytes,
  // not on what they parse to.
  spaced.replace(spaced.find(R"("schema_version":1)"), 18, R"("schema_version": 1)");
  // One byte more than 768 KiB (768 * 1024 = 786432).
  std::string oversized(786433, ' ');
  for (const std::string* bytes : {&fifth, &version_two, &version_float, &spaced, &oversized}) {
    const std::string digest = plant(*bytes);
    EXPECT_EQ(verify_stored_target_material(device.store(), digest, device.scope_key(),
                                            floor_of(envelope))
                  .error(),
              "MANAGED_TARGET_MATERIAL_UNAVAILABLE");
  }
  EXPECT_EQ(target_material_signing_key_id(device.store(), plant(""), device.scope_key()).error(),
            "MANAGED_TARGET_MATERIAL_UNAVAILABLE");
  // An unpadded base64url SHA-256 has 43 characters (256 bits at 6 per character, rounded up), so
  // this digest has the right length but nothing was planted under it.
  EXPECT_EQ(
      load_scoped_target_envelope(device.store(), std::string(43, 'A'), device.scope_key(), "x")
          .error(),
      "MANAGED_TARGET_MATERIAL_UNAVAILABLE");
  // The planted good bytes are the ones the store writes.
  EXPECT_EQ(plant(good), store(device.scope_key(), envelope));
}

// One stored container goes through the same four readers twice, first with the device's scope key
// and then with its own, so the scope key alone turns success into a mismatch.
TEST_F(TargetMaterialContainer, AnotherScopesContainerIsAMismatchEverywhere) {
  const std::string other_scope = target_scope_key("adb_Other", "device-1", "ins_Other");
  const std::string digest = store(other_scope, envelope);
  const std::string envelope_digest = target_authority_digest(envelope).value();
  const std::string plan_digest =
      testing::test_envelope_floor(envelope, 0).credential_target_plan_digest;
  const std::string_view mismatch = "MANAGED_TARGET_AUTHORITY_MISMATCH";
  EXPECT_EQ(
      verify_stored_target_material(device.store(), digest, device.scope_key(), floor_of(envelope))
          .error(),
      mismatch);
  EXPECT_EQ(load_scoped_target_envelope(device.store(), digest, device.scope_key(), envelope_digest)
                .error(),
            mismatch);
  EXPECT_EQ(list_target_material_profiles(device.store(), digest, device.scope_key(), plan_digest)
                .error(),
            mismatch);
  EXPECT_EQ(target_material_signing_key_id(device.store(), digest, device.scope_key()).error(),
            mismatch);

  EXPECT_TRUE(
      verify_stored_target_material(device.store(), digest, other_scope, floor_of(envelope)));
  EXPECT_EQ(
      load_scoped_target_envelope(device.store(), digest, other_scope, envelope_digest).value(),
      envelope);
  EXPECT_EQ(list_target_material_profiles(device.store(), digest, other_scope, plan_digest)->size(),
            2u);
  EXPECT_EQ(target_material_signing_key_id(device.store(), digest, other_scope).value(),
            "psk_AAAAAAAAAAAAAAAAAAAAAA");
  // The right scope is not enough: a plan digest in place of the envelope digest is refused too.
  EXPECT_EQ(load_scoped_target_envelope(device.store(), digest, other_scope, plan_digest).error(),
            mismatch);
}

TEST_F(TargetMaterialContainer, PlanProfilesAreListedInOrderOrRefused) {
  const auto listed = [&](const JsonValue& plan_envelope) {
    const std::string digest = store(device.scope_key(), plan_envelope);
    // The plan digest is taken from the same envelope that was just stored, so a refusal below is
    // not caused by asking for some other plan.
    return list_target_material_profiles(
        device.store(), digest, device.scope_key(),
        testing::test_envelope_floor(plan_envelope, 0).credential_target_plan_digest);
  };
  // 128 profiles are still listed; 129, tried below, are refused outright instead of being cut
  // short.
  const auto most = listed(testing::test_envelope(0, 3, 128));
  ASSERT_TRUE(most) << most.error();
  EXPECT_EQ(most->size(), 128u);
  EXPECT_EQ(most->front().profile_id, "prf_Profile000");
  EXPECT_EQ(listed(testing::test_envelope(0, 3, 129)).error(), "MANAGED_TARGET_AUTHORITY_MISMATCH");

  const auto edited = [](auto edit) {
    JsonValue changed = testing::test_envelope(0);
    // This refers into the local envelope, so the edit reaches the value that is returned. Each
    // member on the path must exist, because every find result is dereferenced at once.
    JsonValue& profiles = *changed.as_object()
                               .find("signed_transcript")
                               ->as_object()
                               .find("protected")
                               ->as_object()
                               .find("credential_target_plan")
                               ->as_object()
                               .find("profiles");
    edit(profiles.as_array());
    return changed;
  };
  EXPECT_EQ(listed(edited([](json::JsonArray& p) {
              p[1].as_object().insert_or_assign("profile_label", JsonValue(""));
            })).error(),
            "MANAGED_TARGET_AUTHORITY_MISMATCH");
  EXPECT_EQ(listed(edited([](json::JsonArray& p) {
              p[1].as_object().insert_or_assign("profile_label", JsonValue("Profile 0"));
            })).error(),
            "MANAGED_TARGET_AUTHORITY_MISMATCH");
}

TEST_F(TargetMaterialContainer, PruningWithoutAnchorsEmptiesTheStore) {
  store(device.scope_key(), envelope);
  store(device.scope_key(), testing::test_envelope(60));
  plant("not a container");
  // The three writes differ in their bytes and so have three digests; the count is a lower bound
  // because the store may already hold material from other tests.
  ASSERT_GE(device.stored_materials().size(), 3u);
  ASSERT_TRUE(prune_unanchored_target_materials(device.journal(), device.store()));
  EXPECT_TRUE(device.stored_materials().empty());
}

}  // namespace
}  // namespace tessaryn::delivery
