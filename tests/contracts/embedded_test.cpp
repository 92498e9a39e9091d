/*
 * Holds the contract texts built into the program against the schema files in the source tree, in
 * both directions: each embedded text against its file, then the two sets of names against each
 * other. It also checks that a text is found only by its exact name.
 */
#include "contracts/embedded.h"
#include "tessaryn_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "test_files.h"

namespace tessaryn::contracts {
namespace {

using ::tessaryn::testing::read_file;

const std::filesystem::path kContractDir = std::filesystem::path(TESSARYN_SOURCE_DIR) / "contracts" / "phase9";

TEST(EmbeddedContracts, EveryFileIsEmbeddedByteForByte) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(kContractDir)) {
    files.insert(entry.path().filename().string());
  }
  std::set<std::string> embedded;
  for (const auto& contract : all_contracts()) {
    SCOPED_TRACE(std::string(contract.name));
    EXPECT_TRUE(embedded.insert(std::string(contract.name) + ".schema.json").second) << "named twice";
    EXPECT_EQ(contract.text, read_file(kContractDir / (std::string(contract.name) + ".schema.json")));
    // Has to stop the test here, since back() on an empty text is undefined.
    ASSERT_FALSE(contract.text.empty());
    EXPECT_EQ(contract.text.back(), '\n');
  }
  // Fails for a file that is not embedded, and for anything else put in the folder, as the listing
  // filters nothing.
  EXPECT_EQ(embedded, files);
  EXPECT_EQ(all_contracts().size(), 20u);
}

TEST(EmbeddedContracts, LooksTextsUpByName) {
  auto text = contract_text("owner-approval-v1");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"$id\": \"https://tessaryn.invalid/contracts/phase9/owner-approval-v1.schema.json\""),
            std::string_view::npos);
  EXPECT_FALSE(contract_text("owner-approval-v2").has_value());
  EXPECT_FALSE(contract_text("owner-approval-v1.schema.json").has_value());
  EXPECT_FALSE(contract_text("").has_value());
}

}  // namespace
}  // namespace tessaryn::contracts
