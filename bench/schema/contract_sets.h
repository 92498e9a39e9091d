#pragma once

// The contract registries the benchmarks of this folder build, as the
// programs build them, and the fixtures' documents (TESSARYN_SOURCE_DIR is
// the source tree).

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/embedded.h"
#include "delivery/contract_validator_set.h"
#include "json/reader.h"
#include "schema/validator.h"

namespace tessaryn::bench {

inline constexpr std::string_view kContractBase = "https://tessaryn.invalid/contracts/phase9/";

inline json::JsonValue parse(std::string_view text) {
  auto value = json::parse_strict_json(text);
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

// The baseline document of a table of a contract fixture
// (tests/contracts/fixtures/<file>).
inline json::JsonValue fixture_baseline(std::string_view file, std::string_view table) {
  std::ifstream in(
      std::string(TESSARYN_SOURCE_DIR) + "/tests/contracts/fixtures/" + std::string(file),
      std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const json::JsonValue doc = parse(text.str());
  for (const auto& t : doc.find("tables")->as_array()) {
    if (t.find("name")->as_string() == table)
      return json::clone_json_value(*t.find("baseline"));
  }
  throw std::runtime_error("no such fixture table");
}

inline schema::Registry registry_of(const std::vector<std::string_view>& names) {
  schema::Registry registry;
  for (auto name : names) {
    if (!registry.add(parse(*contracts::contract_text(name)))) throw std::runtime_error("add");
  }
  if (!registry.finish()) throw std::runtime_error("finish");
  return registry;
}

inline const std::vector<std::string_view> kJournal = {"common-v1",
                                                       "common-v2",
                                                       "profile-keyset-v1",
                                                       "credential-rollout-authority-v1",
                                                       "connection-manifest-v1",
                                                       "rollout-admission-wire-v1",
                                                       "credential-target-plan-v2",
                                                       "credential-target-envelope-v2",
                                                       "windows-protected-journal-v1"};

// The managed delivery set is the one the service compiles.
inline const std::vector<std::string_view> kManagedDelivery = [] {
  const auto names = delivery::contract_validator_set_names();
  return std::vector<std::string_view>(names.begin(), names.end());
}();

}  // namespace tessaryn::bench
