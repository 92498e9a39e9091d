// Runs the outside JSON parsing test suite: every y_ file must be accepted,
// every n_ file rejected, and every i_ file read without a crash. The suite
// counts a repeated member name as valid JSON; the document reader accepts
// those files, the strict readers must refuse them (that is their own rule).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "json/reader.h"
#include "tessaryn_paths.h"
#include "test_files.h"

namespace tessaryn::json {
namespace {

using ::tessaryn::testing::read_file;

namespace fs = std::filesystem;

std::vector<fs::path> suite_files(char prefix) {
  std::vector<fs::path> files;
  const fs::path folder = fs::path(TESSARYN_TESTDATA) / "json-parsing-test-suite" / "test_parsing";
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.size() > 2 && name[0] == prefix && name[1] == '_') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(JsonParsingSuite, AcceptsEveryYesFile) {
  const auto files = suite_files('y');
  ASSERT_GT(files.size(), 90u);
  const std::set<std::string> repeated_names = {"y_object_duplicated_key.json",
                                                "y_object_duplicated_key_and_value.json"};
  for (const auto& file : files) {
    const std::string text = read_file(file);
    const bool strict = !repeated_names.contains(file.filename().string());
    EXPECT_TRUE(parse_json(text).has_value()) << file.filename();
    EXPECT_EQ(parse_strict_json(text).has_value(), strict) << file.filename();
    EXPECT_EQ(parse_strict_secret_json(text).has_value(), strict) << file.filename();
  }
}

TEST(JsonParsingSuite, RejectsEveryNoFile) {
  const auto files = suite_files('n');
  ASSERT_GT(files.size(), 180u);
  for (const auto& file : files) {
    const std::string text = read_file(file);
    EXPECT_FALSE(parse_strict_json(text).has_value()) << file.filename();
    EXPECT_FALSE(parse_strict_secret_json(text).has_value()) << file.filename();
    EXPECT_FALSE(parse_json(text).has_value()) << file.filename();
  }
}

TEST(JsonParsingSuite, SurvivesEveryImplementationDefinedFile) {
  const auto files = suite_files('i');
  ASSERT_GT(files.size(), 30u);
  for (const auto& file : files) {
    const std::string text = read_file(file);
    (void)parse_strict_json(text);
    (void)parse_strict_secret_json(text);
    (void)parse_json(text);
  }
}

}  // namespace
}  // namespace tessaryn::json
