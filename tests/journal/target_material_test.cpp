/*
 * Checks that the target material reader accepts a single byte form of the container and answers
 * every refused input with the same error. The base text and a version of it padded to the size
 * limit are accepted. The refused inputs then break the size, member set, order, spacing, types or
 * values.
 */
#include "journal/target_material.h"

#include <gtest/gtest.h>

namespace tessaryn::journal {
namespace {

// The members are in sorted order with no white space, as the canonical form demands. The nine
// characters "binding=x" are the part that gets padded below.
constexpr std::string_view kValid =
    R"({"credential_target_envelope":{"a":1},"schema":"tessaryn.windows-target-material-container","schema_version":1,"scope_key":"binding=x"})";

TEST(TargetMaterialContainer, OnlyTheCanonicalFourMemberContainerIsRead) {
  EXPECT_TRUE(read_target_material_container(kValid));
  // Nine characters leave and limit - size + 9 come in, so the total is exactly the limit.
  const std::string padded_scope(kTargetMaterialLimit - kValid.size() + 9, 'k');
  std::string largest(kValid);
  largest.replace(largest.find("binding=x"), 9, padded_scope);
  ASSERT_EQ(largest.size(), kTargetMaterialLimit);
  EXPECT_TRUE(read_target_material_container(largest));

  // The third entry turns one k into two inside the scope text. It is still canonical JSON, so
  // only the extra byte can refuse it. Most of the later entries depart from kValid in one
  // respect, such as 1.0 for 1 or a space after a colon.
  const std::string refused[] = {
      "",
      largest + " ",
      std::string(largest).replace(largest.find("kkk"), 1, "kk"),  // 786433 bytes
      R"({"credential_target_envelope":{"a":1},"extra":1,"schema":"tessaryn.windows-target-material-container","schema_version":1,"scope_key":"binding=x"})",
      R"({"credential_target_envelope":{"a":1},"schema":"tessaryn.windows-target-material-container","schema_version":2,"scope_key":"binding=x"})",
      R"({"credential_target_envelope":{"a":1},"schema":"tessaryn.windows-target-material-container","schema_version":1.0,"scope_key":"binding=x"})",
      R"({"credential_target_envelope": {"a":1},"schema":"tessaryn.windows-target-material-container","schema_version":1,"scope_key":"binding=x"})",
      R"({"schema":"tessaryn.windows-target-material-container","credential_target_envelope":{"a":1},"schema_version":1,"scope_key":"binding=x"})",
      R"({"credential_target_envelope":[],"schema":"tessaryn.windows-target-material-container","schema_version":1,"scope_key":"binding=x"})",
      R"({"credential_target_envelope":{"a":1},"schema":"other","schema_version":1,"scope_key":"binding=x"})",
      R"({"credential_target_envelope":{"a":1},"schema":"tessaryn.windows-target-material-container","schema_version":1,"scope_key":7})",
      R"({"credential_target_envelope":{"a":null},"schema":"tessaryn.windows-target-material-container","schema_version":1,"scope_key":"binding=x"})",
      std::string(kValid) + "\n",
      "\xff",
  };
  for (const auto& bytes : refused) {
    // Cut short so that the entries near the size limit don't flood a failure message.
    SCOPED_TRACE(bytes.substr(0, 120));
    EXPECT_EQ(read_target_material_container(bytes).error(), kTargetMaterialUnavailable);
  }
}

}  // namespace
}  // namespace tessaryn::journal
