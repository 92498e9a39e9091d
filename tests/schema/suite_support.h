#pragma once

// Shared helpers of the schema tests: reading JSON files and building the
// registry the outside suite expects.

#include <filesystem>
#include <string>

#include "json/reader.h"
#include "schema/validator.h"
#include "tessaryn_paths.h"
#include "test_files.h"

namespace tessaryn::schema::testing {

using ::tessaryn::testing::read_file;

inline json::JsonValue read_json_file(const std::filesystem::path& path) {
  auto value = json::parse_json(read_file(path));
  if (!value) throw std::runtime_error(path.string() + ": " + value.error());
  return std::move(*value);
}

inline std::filesystem::path suite_root() {
  return std::filesystem::path(TESSARYN_TESTDATA) / "json-schema-test-suite";
}

// The 2020-12 meta-schemas (kept beside the tests) and the suite's remotes
// under http://localhost:1234/, registered and finished. Nothing is fetched.
inline Result<Registry> suite_registry() {
  Registry registry;
  const auto meta = std::filesystem::path(TESSARYN_SOURCE_DIR) / "tests/schema/metaschema";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(meta)) {
    if (entry.path().extension() != ".json") continue;
    TRY(registry.add(read_json_file(entry.path())));
  }
  const auto remotes = suite_root() / "remotes";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(remotes)) {
    if (entry.path().extension() != ".json") continue;
    const auto relative = std::filesystem::relative(entry.path(), remotes).generic_string();
    // Remotes of the other dialects' folders serve only their own tests.
    const std::string folder = relative.substr(0, relative.find('/'));
    if (folder == "v1" || (folder.starts_with("draft") && folder != "draft2020-12")) continue;
    TRY(registry.add("http://localhost:1234/" + relative, read_json_file(entry.path())));
  }
  TRY(registry.finish());
  return registry;
}

}  // namespace tessaryn::schema::testing
