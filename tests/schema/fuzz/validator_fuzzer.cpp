// libFuzzer target for the validator: any instance, however built, gets a
// verdict from every contract validator without a crash, a leak, undefined
// behaviour or a runaway match, and the fast and the detailed road agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "contracts/embedded.h"
#include "json/reader.h"
#include "schema/validator.h"

namespace {

using tessaryn::json::JsonValue;
using tessaryn::schema::Registry;
using tessaryn::schema::Validator;

// Parses the fuzzer's bytes as strict JSON and runs the value through a fixed set of validators,
// built once on the first input that parses. Each validator judges the value twice, by is_valid
// and by validate, and a disagreement aborts the process, which libFuzzer reports as a crash.
// Input shaped like a fixture file has its baselines judged as well. Set-up failures abort in the
// same way, so a broken contract shows up at once and not as silently skipped work.
constexpr std::string_view kBase = "https://tessaryn.invalid/contracts/phase9/";

// Used in place of assert, which disappears when NDEBUG is defined.
void check(bool condition) {
  if (!condition) std::abort();
}

// Each name must be an embedded contract, because the text is dereferenced unchecked, and the list
// must include the texts that the others refer to.
Registry registry_of(std::initializer_list<std::string_view> names) {
  Registry registry;
  for (auto name : names) {
    auto doc = tessaryn::json::parse_strict_json(*tessaryn::contracts::contract_text(name));
    check(doc.has_value());
    check(registry.add(std::move(*doc)).has_value());
  }
  check(registry.finish().has_value());
  return registry;
}

Validator compile(const Registry& registry, std::string_view target, bool assert_formats) {
  auto v = registry.compile_reference(std::string(kBase) + std::string(target),
                                      {.assert_formats = assert_formats});
  check(v.has_value());
  return std::move(*v);
}

const std::vector<Validator>& validators() {
  // The registries are local to this lambda and end with it, while the validators live on, so a
  // Validator has to stay usable without its Registry.
  static const std::vector<Validator> all = [] {
    std::vector<Validator> out;
    const Registry delivery =
        registry_of({"common-v1", "common-v2", "client-capabilities-v1", "profile-keyset-v1",
                     "credential-envelope-v1", "connection-manifest-v1", "routing-snapshot-v1",
                     "profiles-v2-request-v1", "managed-delivery-v1", "credential-target-plan-v2",
                     "credential-target-envelope-v2", "credential-target-secret-payload-v2",
                     "controller-generation-api-v2", "profiles-v2-v1", "profiles-v2-response-v1"});
    out.push_back(compile(delivery, "profiles-v2-v1.schema.json", true));
    out.push_back(compile(delivery, "profiles-v2-response-v1.schema.json", true));
    out.push_back(compile(delivery, "credential-target-secret-payload-v2.schema.json", true));
    const Registry journal = registry_of(
        {"common-v1", "common-v2", "profile-keyset-v1", "credential-rollout-authority-v1",
         "connection-manifest-v1", "rollout-admission-wire-v1", "credential-target-plan-v2",
         "credential-target-envelope-v2", "windows-protected-journal-v1"});
    out.push_back(compile(journal, "windows-protected-journal-v1.schema.json", false));
    // Every applicator at once, with annotations collected.
    Registry plain;
    // Even an empty registry is finished before it compiles a document.
    check(plain.finish().has_value());
    // Array items come back in through $dynamicRef and lower-case members through $ref, so the
    // nesting of the input drives the recursion. The unevaluated keywords depend on what the
    // neighbouring applicators matched. For numbers, 1.5 passes multipleOf 0.5 and 1.3 does not.
    auto general = plain.compile(*tessaryn::json::parse_strict_json(R"({
          "$defs": {"any": {"$dynamicAnchor": "node", "anyOf": [
            {"type": ["null", "boolean", "number"], "multipleOf": 0.5, "maximum": 9007199254740991},
            {"type": "string", "format": "date-time", "pattern": "^[0-9]{4}-", "maxLength": 64},
            {"type": "array", "prefixItems": [true], "items": {"$dynamicRef": "#node"}, "contains": {"type": "string"},
             "minContains": 0, "maxContains": 3, "uniqueItems": true, "unevaluatedItems": false},
            {"type": "object", "patternProperties": {"^[a-z]+$": {"$ref": "#/$defs/any"}},
             "propertyNames": {"maxLength": 16}, "dependentRequired": {"a": ["b"]},
             "if": {"required": ["kind"]}, "then": {"properties": {"kind": {"enum": ["x", 1, [1.0]]}}},
             "unevaluatedProperties": false}]}},
          "$ref": "#/$defs/any"})"),
                                 {.assert_formats = true});
    check(general.has_value());
    out.push_back(std::move(*general));
    return out;
  }();
  return all;
}

void judge(const JsonValue& value) {
  for (const auto& v : validators()) {
    const bool fast = v.is_valid(value);
    const auto detailed = v.validate(value);
    check(fast == detailed.valid);
    // Errors must be present exactly when the value is invalid; a rejection without a reason
    // counts as a failure too.
    check(fast == detailed.errors.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tessaryn::json::parse_strict_json(
      std::string_view(reinterpret_cast<const char*>(data), size));
  // Text that is not strict JSON is no finding here. Returning 0 still lets libFuzzer keep the
  // input in its corpus.
  if (!value) return 0;
  judge(*value);
  // A fixture file's baselines are whole contract documents: mutations of
  // them reach deep into the contracts.
  if (const JsonValue* tables = value->find("tables"); tables && tables->is_array()) {
    for (const auto& table : tables->as_array()) {
      // Mutation may have removed the baseline, so a table without one is passed over.
      if (const JsonValue* baseline = table.find("baseline")) judge(*baseline);
    }
  }
  return 0;
}
