// The contract validator set: the shipped texts compile (a failure would stop
// every service start), and a broken text stops the build.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "contracts/embedded.h"
#include "delivery/contract_validator_set.h"
#include "json/reader.h"

namespace tessaryn::delivery {
namespace {

// Builds the validator set from the shipped texts and from edited copies of them. The copies are
// fetched by name in list order and handed on by position, so an index in a test picks a text by
// its place in contract_validator_set_names. One edit at a time must stop the build, and a clean
// copy must still pass.
std::array<std::string, 15> shipped_texts() {
  std::array<std::string, 15> texts;
  const auto names = contract_validator_set_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    texts[i] = std::string(*contracts::contract_text(names[i]));
  return texts;
}

Result<ContractValidatorSet> build_from(const std::array<std::string, 15>& texts) {
  std::array<std::string_view, 15> views;
  // The views borrow the caller's strings; a temporary argument lives until the full expression
  // ends, so it outlasts the build.
  for (std::size_t i = 0; i < texts.size(); ++i) views[i] = texts[i];
  return build_contract_validator_set_from(views);
}

TEST(ContractValidatorSet, TheShippedContractsCompile) {
  const auto set = build_contract_validator_set();
  ASSERT_TRUE(set) << set.error();
  const json::JsonValue not_an_object = json::parse_strict_json("[]").value();
  EXPECT_FALSE(set->bundle.is_valid(not_an_object));
  EXPECT_FALSE(set->response.is_valid(not_an_object));
  EXPECT_FALSE(set->secret_payload.is_valid(not_an_object));
}

TEST(ContractValidatorSet, ABrokenTextStopsTheBuild) {
  auto without_id = shipped_texts();
  // The key with its quotes is 5 characters and so is the replacement: the text stays parsable and
  // just lacks its $id.
  const std::size_t at = without_id[0].find("\"$id\"");
  without_id[0].replace(at, 5, "\"$xd\"");
  EXPECT_EQ(build_from(without_id).error(), "PROFILE_KEYSET_INVALID");

  auto outside = shipped_texts();
  const std::size_t ref = outside[14].find("common-v1.schema.json");
  ASSERT_NE(ref, std::string::npos);
  outside[14].replace(ref, 21, "owner-approval-v1.schema.json");
  EXPECT_EQ(build_from(outside).error(), "PROFILE_KEYSET_INVALID");

  auto unparsable = shipped_texts();
  unparsable[3] += "}";
  EXPECT_EQ(build_from(unparsable).error(), "PROFILE_KEYSET_INVALID");
  // Unedited copies pass through the same helper, so the refusals above come from the edits.
  EXPECT_TRUE(build_from(shipped_texts()));
}

}  // namespace
}  // namespace tessaryn::delivery
