// The outside JSON Schema test suite, draft 2020-12: every file, every case.
// Cases this validator does not meet are listed, with their reason, in
// suite_skips.json; a listed case that passes fails the run, so the list
// only ever shrinks.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "suite_support.h"
#include "tessaryn_paths.h"

namespace tessaryn::schema::testing {
namespace {

namespace fs = std::filesystem;

// Runs the JSON Schema suite's draft 2020-12 files against one shared registry that holds the
// meta-schemas and remotes. run_file compiles each case's schema, judges its tests and sorts the
// outcomes into a Tally, with the skip list consulted under the key "file|case|test". The
// parameterised test reports one file's failures, and the last test checks the skip list against
// the real cases and prints the totals. The registry and the skip list are built on first use and
// then shared.
fs::path tests_folder() { return suite_root() / "tests" / "draft2020-12"; }

std::vector<std::string> suite_files() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(tests_folder())) {
    // The iterator does not descend, so files in subfolders are left out.
    if (entry.is_regular_file() && entry.path().extension() == ".json")
      names.push_back(entry.path().filename().string());
  }
  // Sorted because directory order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

// "file|case|test" -> reason.
const std::map<std::string, std::string>& skips() {
  static const std::map<std::string, std::string> list = [] {
    std::map<std::string, std::string> out;
    const auto doc =
        read_json_file(fs::path(TESSARYN_SOURCE_DIR) / "tests/schema/suite_skips.json");
    for (const auto& row : doc.find("skips")->as_array()) {
      // emplace keeps the first row if a key is listed twice. The key must be put together exactly
      // as in run_file, or the entry has no effect.
      out.emplace(fmt::format("{}|{}|{}", row.find("file")->as_string(),
                              row.find("case")->as_string(), row.find("test")->as_string()),
                  std::string(row.find("reason")->as_string()));
    }
    return out;
  }();
  return list;
}

const Registry& registry() {
  static const Registry r = [] {
    auto built = suite_registry();
    // Throws because a test without the registry could only give misleading verdicts.
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return r;
}

// Counts for one file, or for the whole suite when summed. A test that is neither passed nor
// skipped appears only in failures and in total.
struct Tally {
  int passed = 0;
  int skipped = 0;
  int total = 0;
  std::vector<std::string> failures;
};

Tally run_file(const std::string& file) {
  Tally tally;
  const auto cases = read_json_file(tests_folder() / file);
  for (const auto& test_case : cases.as_array()) {
    const std::string case_name(test_case.find("description")->as_string());
    // A schema that does not compile is not fatal: the tests of its case then count as not passed
    // and report the compile error.
    auto validator = registry().compile(*test_case.find("schema"));
    for (const auto& test : test_case.find("tests")->as_array()) {
      const std::string test_name(test.find("description")->as_string());
      const std::string key = fmt::format("{}|{}|{}", file, case_name, test_name);
      ++tally.total;
      const bool expected = test.find("valid")->as_bool();
      // Both the quick and the detailed check must give the expected verdict. The validator is
      // tested first, so a failed compile is never dereferenced.
      const bool passed = validator && validator->is_valid(*test.find("data")) == expected &&
                          validator->validate(*test.find("data")).valid == expected;
      const bool skipped = skips().contains(key);
      if (skipped) {
        ++tally.skipped;
        // Such a test is counted as skipped and also reported as a failure, so a stale entry has
        // to be taken off the list.
        if (passed) tally.failures.push_back(key + ": listed as skipped but passes");
      } else if (passed) {
        ++tally.passed;
      } else {
        tally.failures.push_back(
            key + (validator ? fmt::format(": expected {}", expected) : ": " + validator.error()));
      }
    }
  }
  return tally;
}

class SuiteFile : public ::testing::TestWithParam<std::string> {};

TEST_P(SuiteFile, EveryCase) {
  const Tally tally = run_file(GetParam());
  // ADD_FAILURE does not end the test, so one run shows each failing case of the file.
  for (const auto& failure : tally.failures) ADD_FAILURE() << failure;
  RecordProperty("passed", tally.passed);
  RecordProperty("total", tally.total);
}

INSTANTIATE_TEST_SUITE_P(Draft202012, SuiteFile, ::testing::ValuesIn(suite_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Cuts the five characters of ".json", which suite_files guarantees, so
                           // "anyOf.json" becomes "anyOf". Other characters that gtest does not
                           // allow turn into underscores.
                           std::string name = info.param.substr(0, info.param.size() - 5);
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

TEST(Suite, SkipListNamesOnlyRealCasesAndTotalsAreReported) {
  Tally all;
  // Holds the keys of the cases that exist, in the same form as the skip list's keys.
  std::set<std::string> seen;
  for (const auto& file : suite_files()) {
    const auto cases = read_json_file(tests_folder() / file);
    for (const auto& test_case : cases.as_array()) {
      for (const auto& test : test_case.find("tests")->as_array()) {
        seen.insert(fmt::format("{}|{}|{}", file, test_case.find("description")->as_string(),
                                test.find("description")->as_string()));
      }
    }
    // Runs the file again for its counts only; its failures are left to the parameterised test, so
    // they are not reported twice.
    const Tally t = run_file(file);
    all.passed += t.passed;
    all.skipped += t.skipped;
    all.total += t.total;
  }
  for (const auto& [key, reason] : skips()) {
    // An entry for a renamed or removed case would otherwise stay in the list unnoticed.
    EXPECT_TRUE(seen.contains(key)) << "skip entry names no case: " << key;
    EXPECT_FALSE(reason.empty()) << key;
  }
  std::cout << fmt::format("draft2020-12: passed {} of {} ({} skipped)\n", all.passed, all.total,
                           all.skipped);
  RecordProperty("passed", all.passed);
  RecordProperty("total", all.total);
}

}  // namespace
}  // namespace tessaryn::schema::testing
