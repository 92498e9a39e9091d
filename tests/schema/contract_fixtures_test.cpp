// The contract fixture tables run through this validator. The same rows are
// judged by an independent validator (tests/contracts/contracts_test.py);
// both must give every row the verdict the table expects, so the two
// validators agree on every row.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "contracts/embedded.h"
#include "suite_support.h"
#include "tessaryn_paths.h"

namespace tessaryn::schema::testing {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

// Rebuilds each loader's schema registry from the embedded contract texts and judges patched
// documents with it. registries.json says which texts a loader registers, in what order, and
// whether formats are asserted. Each fixture file holds tables: a schema, a valid baseline and
// rows, where a row's patch is applied to a copy of the baseline and the verdict compared with the
// expected one. The other tests cover registration itself: broken references, bad ids, and
// compiling from a document or by reference. A registry must be finished before anything is
// compiled against it.
fs::path fixtures() { return fs::path(TESSARYN_SOURCE_DIR) / "tests/contracts/fixtures"; }

// Parsed on first use and kept until the process ends, so pointers and views into the document
// stay valid for the callers. An unreadable file throws.
const JsonValue& registries() {
  static const JsonValue doc = read_json_file(fixtures() / "registries.json");
  return doc;
}

// Schema names in the fixtures are relative; this prefix makes them the absolute URIs that
// compile_reference is given.
std::string base_uri() { return std::string(registries().find("base")->as_string()); }

// One loader's registry: its texts in its order, each under its own $id.
Result<Registry> loader_registry(std::string_view name) {
  Registry registry;
  const JsonValue* entry = registries().find("registries")->find(name);
  if (entry == nullptr) return fail(fmt::format("no registry {}", name));
  // TRY leaves on the first text that does not parse or register, so a caller gets either a
  // finished registry or an error.
  for (const auto& contract : entry->find("contracts")->as_array()) {
    const auto text = contracts::contract_text(contract.as_string());
    if (!text) return fail(fmt::format("{} is not embedded", contract.as_string()));
    TRY(registry.add(TRY(json::parse_strict_json(*text))));
  }
  // Comes after the last add, when the texts that refer to one another are all present.
  TRY(registry.finish());
  return registry;
}

// The name must be one listed in registries.json, since the lookups are not checked for null.
// Another value than "asserted" turns format checks off.
bool asserts_formats(std::string_view name) {
  return registries().find("registries")->find(name)->find("formats")->as_string() == "asserted";
}

// JSON Patch add/remove/replace plus the fixtures' repeat and text ops.
std::vector<std::string> pointer_tokens(std::string_view path) {
  // An empty path gives no tokens and means the whole document, while "/" gives one empty token,
  // the member with the empty name. The first character is dropped as the leading slash.
  std::vector<std::string> tokens;
  if (path.empty()) return tokens;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    std::string token;
    const auto raw = path.substr(0, slash);
    // Unescapes in a single pass, so a decoded character is not read again: "~01" becomes "~1" and
    // not "/". A tilde at the very end is kept as it is.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~' && i + 1 < raw.size()) {
        token.push_back(raw[i + 1] == '1' ? '/' : '~');
        ++i;
      } else {
        token.push_back(raw[i]);
      }
    }
    tokens.push_back(std::move(token));
    // Tested after the push, so the last token is kept, and "/a/" gives "a" and then an empty
    // token.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return tokens;
}

// Applies one operation to doc in place: first builds the value, then walks to the parent of the
// target, then edits the array or object found there. A failure is returned before anything in doc
// is changed.
Result<void> apply_op(JsonValue& doc, const JsonValue& op) {
  std::string kind(op.find("op")->as_string());
  const auto tokens = pointer_tokens(op.find("path")->as_string());
  JsonValue value;
  // Builds a long string from count copies, so "ab" with count 3 gives "ababab", and then goes on
  // as a replace.
  if (kind == "text") {
    std::string text;
    const auto count = op.find("count")->as_number().as_u64();
    for (std::uint64_t i = 0; i < count; ++i) text.append(op.find("value")->as_string());
    value = JsonValue(std::string_view(text));
    kind = "replace";
  } else if (kind == "repeat") {
    const auto count = op.find("count")->as_number().as_u64();
    // With a key the repeat builds an object, without one an array.
    if (const JsonValue* key = op.find("key")) {
      json::JsonObject object;
      for (std::uint64_t i = 0; i < count; ++i) {
        std::string name(key->as_string());
        const auto at = name.find("{index22}");
        // The placeholder is nine characters long and becomes the index padded to 22 digits, which
        // keeps the names distinct and equally long. A key without it gives the same name each
        // time, so the object ends up with one member at most.
        if (at != std::string::npos) name.replace(at, 9, fmt::format("{:022d}", i));
        object.insert_or_assign(name, json::clone_json_value(*op.find("value")));
      }
      value = JsonValue(std::move(object));
    } else {
      json::JsonArray array;
      for (std::uint64_t i = 0; i < count; ++i)
        array.push_back(json::clone_json_value(*op.find("value")));
      value = JsonValue(std::move(array));
    }
    // As a replace, the generated value needs a target that already exists.
    kind = "replace";
  } else if (kind != "remove") {
    // A remove carries no value, so the member is read only for the other operations.
    value = json::clone_json_value(*op.find("value"));
  }
  // With no tokens there is no parent to edit; add and replace both swap the whole document.
  if (tokens.empty()) {
    if (kind == "remove") return fail("cannot remove the whole document");
    doc = std::move(value);
    return ok();
  }
  JsonValue* parent = &doc;
  // Stops one token short, because the last one names the place to edit inside the parent. A
  // missing member, an index out of range or a scalar on the way leaves next null and ends in a
  // failure.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    JsonValue* next = nullptr;
    if (auto* object = parent->if_object()) next = object->find(tokens[i]);
    if (auto* array = parent->if_array()) {
      // A token that leads through an array must be a number; "-" has a meaning only as the last
      // token.
      const auto index = std::stoull(tokens[i]);
      if (index < array->size()) next = &(*array)[index];
    }
    if (next == nullptr) return fail(fmt::format("no {}", tokens[i]));
    parent = next;
  }
  const std::string& last = tokens.back();
  if (auto* array = parent->if_array()) {
    // "-" stands for the place after the last element. In an array of three it is index 3, which
    // add accepts as an append and replace or remove reject as past the end.
    const std::size_t index = last == "-" ? array->size() : std::stoull(last);
    if (kind == "add") {
      if (index > array->size()) return fail("index past the end");
      array->insert(array->begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
    } else {
      if (index >= array->size()) return fail("index past the end");
      if (kind == "remove") {
        array->erase(array->begin() + static_cast<std::ptrdiff_t>(index));
      } else {
        (*array)[index] = std::move(value);
      }
    }
    return ok();
  }
  auto* object = parent->if_object();
  if (object == nullptr) return fail("path leads through a scalar");
  // Add may create a member or overwrite one, but replace and remove need it to exist, so a
  // misspelt path fails loudly instead of leaving the row's document unchanged.
  if (kind != "add" && !object->contains(last)) return fail(fmt::format("no member {}", last));
  if (kind == "remove") {
    object->erase(last);
  } else {
    object->insert_or_assign(last, std::move(value));
  }
  return ok();
}

std::vector<fs::path> fixture_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(fixtures())) {
    // registries.json describes the loaders and has no tables to run.
    if (entry.path().extension() == ".json" && entry.path().filename() != "registries.json")
      files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the order of the test parameters stable.
  std::sort(files.begin(), files.end());
  return files;
}

// Runs once per fixture file and shares the built registries between files, as many tables name
// the same loader.
class ContractFixtures : public ::testing::TestWithParam<fs::path> {
 protected:
  static const Registry& registry(const std::string& name) {
    // References into a std::map survive later insertions, so a returned registry stays valid
    // while others are added.
    static std::map<std::string, Registry> built;
    auto it = built.find(name);
    if (it == built.end()) {
      auto r = loader_registry(name);
      // Throws because a gtest ASSERT cannot be used in a function that returns a value.
      if (!r) throw std::runtime_error(name + ": " + r.error());
      it = built.emplace(name, std::move(*r)).first;
    }
    return it->second;
  }
};

TEST(ContractRegistries, EveryLoadersRegistryFinishes) {
  for (const auto& member : registries().find("registries")->as_object()) {
    auto r = loader_registry(member.name);
    EXPECT_TRUE(r.has_value()) << member.name << ": " << (r ? "" : r.error());
  }
}

// The managed-delivery texts with one of them changed before registration.
Result<Registry> managed_delivery_with(std::string_view changed,
                                       const std::function<void(JsonValue&)>& change) {
  Registry registry;
  for (const auto& contract :
       registries().find("registries")->find("managed-delivery")->find("contracts")->as_array()) {
    JsonValue doc = TRY(json::parse_strict_json(*contracts::contract_text(contract.as_string())));
    // The edit comes before add, so registration sees the changed text. If no listed contract has
    // the given name, the registry is built unchanged.
    if (contract.as_string() == changed) change(doc);
    TRY(registry.add(std::move(doc)));
  }
  TRY(registry.finish());
  return registry;
}

// Plants a reference to a text that the managed-delivery list does not hold. The expected message
// names the absolute URI, which shows that the relative $ref was resolved against the base.
TEST(ContractRegistries, AReferenceOutsideTheFifteenStopsTheFinish) {
  const auto r = managed_delivery_with("profiles-v2-v1", [](JsonValue& doc) {
    json::JsonObject ref;
    ref.insert_or_assign("$ref", JsonValue("owner-approval-v1.schema.json#/$defs/ownerApprovalId"));
    doc.as_object().find("$defs")->as_object().insert_or_assign("approval",
                                                                JsonValue(std::move(ref)));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(base_uri() + "owner-approval-v1.schema.json is not registered"),
            std::string::npos)
      << r.error();
}

TEST(ContractRegistries, ATextWithoutATextIdIsRefused) {
  // Null stands for a missing $id and makes the lambda erase it; the number and the array are put
  // in as ids of the wrong type.
  for (const auto& bad : {JsonValue(), JsonValue::from_u64(7), JsonValue(json::JsonArray{})}) {
    const auto r = managed_delivery_with("common-v1", [&](JsonValue& doc) {
      if (bad.is_null()) {
        doc.as_object().erase("$id");
      } else {
        doc.as_object().insert_or_assign("$id", json::clone_json_value(bad));
      }
    });
    EXPECT_FALSE(r.has_value());
  }
}

TEST(ContractRegistries, TheThreeDeliveryValidatorsRejectNonObjects) {
  auto registry = loader_registry("managed-delivery");
  ASSERT_TRUE(registry.has_value()) << registry.error();
  for (const char* name :
       {"profiles-v2-v1", "profiles-v2-response-v1", "credential-target-secret-payload-v2"}) {
    const auto doc = json::parse_strict_json(*contracts::contract_text(name));
    ASSERT_TRUE(doc.has_value());
    // Compiled from the document itself, although the same text is also registered under its $id.
    const auto validator = registry->compile(*doc, {.assert_formats = true});
    ASSERT_TRUE(validator.has_value()) << name << ": " << validator.error();
    for (const auto& value : {JsonValue(), JsonValue::from_u64(1), JsonValue("text"),
                              JsonValue(json::JsonArray{}), JsonValue(true)}) {
      EXPECT_FALSE(validator->is_valid(value)) << name;
    }
  }
}

TEST(ContractRegistries, EveryValidatorTheLoadersBuildCompiles) {
  // Pairs of loader and target. A fragment after the # picks one definition inside the text
  // instead of its root.
  const std::vector<std::pair<std::string, std::string>> validators = {
      {"journal", "windows-protected-journal-v1.schema.json"},
      {"trust", "profile-keyset-v1.schema.json"},
      {"trust", "credential-key-lifecycle-v1.schema.json#/$defs/signedChallenge"},
      {"trust", "credential-key-lifecycle-v1.schema.json#/$defs/keyLifecycleReceipt"},
      {"admission", "rollout-admission-wire-v1.schema.json#/$defs/queryResponse"},
      {"admission", "credential-rollout-authority-v1.schema.json#/$defs/packageIdentity"},
      {"managed-delivery", "profiles-v2-v1.schema.json"},
      {"managed-delivery", "profiles-v2-response-v1.schema.json"},
      {"managed-delivery", "credential-target-secret-payload-v2.schema.json"},
  };
  for (const auto& [loader, target] : validators) {
    auto registry = loader_registry(loader);
    ASSERT_TRUE(registry.has_value()) << loader << ": " << registry.error();
    const auto validator = registry->compile_reference(base_uri() + target,
                                                       {.assert_formats = asserts_formats(loader)});
    EXPECT_TRUE(validator.has_value()) << loader << " " << target << ": " << validator.error();
  }
}

// The journal loader registers eight texts and compiles the ninth, the
// journal contract, from its document.
TEST(ContractRegistries, TheJournalContractCompilesOverTheEightTextsItNames) {
  Registry registry;
  const auto& names =
      registries().find("registries")->find("journal")->find("contracts")->as_array();
  // Leaves out the last name, so this relies on the journal contract standing last in the list.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    ASSERT_TRUE(
        registry.add(*json::parse_strict_json(*contracts::contract_text(names[i].as_string()))));
  }
  ASSERT_TRUE(registry.finish());
  const auto journal =
      json::parse_strict_json(*contracts::contract_text("windows-protected-journal-v1"));
  ASSERT_TRUE(journal.has_value());
  const auto validator = registry.compile(*journal);
  ASSERT_TRUE(validator.has_value()) << validator.error();
  const JsonValue fixture = read_json_file(fixtures() / "windows-protected-journal-v1.json");
  for (const auto& table : fixture.find("tables")->as_array()) {
    // Tables in the same file may aim at other schemas, whose baselines would say nothing about
    // this validator.
    if (table.find("schema")->as_string() == "windows-protected-journal-v1.schema.json") {
      EXPECT_TRUE(validator->is_valid(*table.find("baseline"))) << table.find("name")->as_string();
    }
  }
  // Guards against a validator that accepts whatever it is given.
  EXPECT_FALSE(validator->is_valid(JsonValue(json::JsonObject{})));
}

TEST_P(ContractFixtures, EveryRowGetsItsVerdict) {
  const JsonValue fixture = read_json_file(GetParam());
  for (const auto& table : fixture.find("tables")->as_array()) {
    const std::string registry_name(table.find("registry")->as_string());
    const std::string where =
        fmt::format("{}: {}", GetParam().filename().string(), table.find("name")->as_string());
    // Formats follow the loader named by the table, so a row is judged under the same setting as
    // in that loader.
    const auto validator =
        registry(registry_name)
            .compile_reference(base_uri() + std::string(table.find("schema")->as_string()),
                               CompileOptions{.assert_formats = asserts_formats(registry_name)});
    ASSERT_TRUE(validator.has_value()) << where << ": " << validator.error();
    const JsonValue& baseline = *table.find("baseline");
    const auto baseline_result = validator->validate(baseline);
    // Not fatal: the rows still run, but with a baseline that is itself invalid, a rejected row
    // proves little.
    EXPECT_TRUE(baseline_result.valid)
        << where << ": baseline: "
        << (baseline_result.errors.empty() ? ""
                                           : baseline_result.errors[0].keyword_location + " " +
                                                 baseline_result.errors[0].message);
    for (const auto& row : table.find("rows")->as_array()) {
      // A fresh copy for each row keeps the rows independent, while the operations within one
      // patch build on each other.
      JsonValue doc = json::clone_json_value(baseline);
      for (const auto& op : row.find("patch")->as_array()) {
        auto applied = apply_op(doc, op);
        // Fatal, since a verdict on a half-patched document would have no meaning.
        ASSERT_TRUE(applied.has_value())
            << where << ": " << row.find("name")->as_string() << ": " << applied.error();
      }
      const bool expected = row.find("valid")->as_bool();
      const auto result = validator->validate(doc);
      // The quick check and the detailed one must agree, whatever the row expects.
      EXPECT_EQ(validator->is_valid(doc), result.valid)
          << where << ": " << row.find("name")->as_string();
      EXPECT_EQ(result.valid, expected)
          << where << ": " << row.find("name")->as_string()
          << (result.errors.empty()
                  ? std::string()
                  : ": " + result.errors[0].keyword_location + " at " +
                        result.errors[0].instance_location + ": " + result.errors[0].message);
    }
  }
}

// gtest allows only letters, digits and underscores in these names, so
// "windows-protected-journal-v1" becomes "windows_protected_journal_v1". Two files whose stems
// differ only in punctuation would clash.
INSTANTIATE_TEST_SUITE_P(Contracts, ContractFixtures, ::testing::ValuesIn(fixture_files()),
                         [](const ::testing::TestParamInfo<fs::path>& info) {
                           std::string name = info.param.stem().string();
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

}  // namespace
}  // namespace tessaryn::schema::testing
