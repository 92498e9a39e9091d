// Compile time of the contract registries and validation throughput on a
// large document.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

// The fixtures contract_sets.h reads lie under TESSARYN_SOURCE_DIR.
#include "tessaryn_paths.h"
// clang-format off
#include "contract_sets.h"
// clang-format on
#include "json/reader.h"
#include "schema/validator.h"

namespace {

using tessaryn::json::JsonValue;
using tessaryn::schema::CompileOptions;
using tessaryn::schema::Registry;
using tessaryn::schema::Validator;

using tessaryn::bench::fixture_baseline;
using tessaryn::bench::kJournal;
using tessaryn::bench::kManagedDelivery;
using tessaryn::bench::parse;
using tessaryn::bench::registry_of;
constexpr std::string_view kBase = tessaryn::bench::kContractBase;

// The journal loader's start-up: parse, register and finish nine texts, then
// compile the journal contract.
void BM_JournalRegistryAndCompile(benchmark::State& state) {
  for (auto _ : state) {
    Registry registry = registry_of(kJournal);
    auto v =
        registry.compile_reference(std::string(kBase) + "windows-protected-journal-v1.schema.json");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_JournalRegistryAndCompile)->Unit(benchmark::kMillisecond);

// The managed-delivery set: fifteen texts, three validators with formats asserted.
void BM_ManagedDeliveryRegistryAndCompile(benchmark::State& state) {
  for (auto _ : state) {
    Registry registry = registry_of(kManagedDelivery);
    for (auto name :
         {"profiles-v2-v1", "profiles-v2-response-v1", "credential-target-secret-payload-v2"}) {
      auto v = registry.compile_reference(fmt::format("{}{}.schema.json", kBase, name),
                                          {.assert_formats = true});
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_ManagedDeliveryRegistryAndCompile)->Unit(benchmark::kMillisecond);

// Only the compile step over an already finished registry.
void BM_CompileJournalContractOnly(benchmark::State& state) {
  const Registry registry = registry_of(kJournal);
  for (auto _ : state) {
    auto v =
        registry.compile_reference(std::string(kBase) + "windows-protected-journal-v1.schema.json");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CompileJournalContractOnly)->Unit(benchmark::kMicrosecond);

// A schema with references (one of them recursive), patterns and formats.
constexpr std::string_view kTreeSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://bench.invalid/tree.json",
  "$defs": {
    "id": {"type": "string", "pattern": "^con_[A-Za-z0-9_-]{22}$"},
    "stamp": {"type": "string", "format": "date-time",
              "pattern": "^[0-9]{4}-(0[1-9]|1[0-2])-([0-2][0-9]|3[01])T([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]Z$"},
    "uuid": {"type": "string", "format": "uuid"},
    "node": {
      "type": "object",
      "properties": {
        "id": {"$ref": "#/$defs/id"},
        "at": {"$ref": "#/$defs/stamp"},
        "uuid": {"$ref": "#/$defs/uuid"},
        "host": {"type": "string", "format": "hostname", "maxLength": 253},
        "name": {"type": "string", "minLength": 1, "maxLength": 64},
        "weight": {"type": "integer", "minimum": 0, "maximum": 9007199254740991},
        "mode": {"enum": ["legacy_plaintext", "envelope_prepared", "envelope_enforced"]},
        "tags": {"type": "array", "items": {"type": "string", "pattern": "^[a-z]{1,16}$"}, "uniqueItems": true},
        "children": {"type": "array", "maxItems": 16, "items": {"$ref": "#/$defs/node"}}
      },
      "required": ["id", "at", "uuid", "name", "weight", "mode"],
      "additionalProperties": false
    }
  },
  "type": "object",
  "properties": {"nodes": {"type": "array", "items": {"$ref": "#/$defs/node"}}},
  "required": ["nodes"],
  "additionalProperties": false
})";

void append_node(std::string& out, int depth, int& counter) {
  const int n = counter++;
  out += fmt::format(
      R"({{"id":"con_{:022d}","at":"2026-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z","uuid":"{:08x}-aa98-11ea-b4aa-73b441d16380",)"
      R"("host":"node{}.example.com","name":"node number {}","weight":{},"mode":"envelope_prepared","tags":["alpha","beta","t{}"])",
      n, n % 12 + 1, n % 28 + 1, n % 24, n % 60, n % 60, n, n, n, 9007199254740991 - n,
      std::string(n % 5 + 1, 'q'));
  if (depth > 0) {
    out += R"(,"children":[)";
    for (int i = 0; i < 4; ++i) {
      if (i) out += ',';
      append_node(out, depth - 1, counter);
    }
    out += ']';
  }
  out += '}';
}

// About 1 MiB of nested objects.
const std::string& large_document() {
  static const std::string text = [] {
    std::string out = R"({"nodes":[)";
    int counter = 0;
    for (int i = 0; out.size() < 1024 * 1024; ++i) {
      if (i) out += ',';
      append_node(out, 3, counter);
    }
    out += "]}";
    return out;
  }();
  return text;
}

Validator tree_validator(bool assert_formats) {
  Registry registry;
  if (!registry.finish()) throw std::runtime_error("finish");
  auto v = registry.compile(parse(kTreeSchema), {.assert_formats = assert_formats});
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

void BM_CompileTreeSchema(benchmark::State& state) {
  Registry registry;
  (void)registry.finish();
  const JsonValue schema = parse(kTreeSchema);
  for (auto _ : state) {
    auto v = registry.compile(schema, {.assert_formats = true});
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CompileTreeSchema)->Unit(benchmark::kMicrosecond);

void BM_ParseLargeDocument(benchmark::State& state) {
  const std::string& text = large_document();
  for (auto _ : state) {
    auto value = tessaryn::json::parse_strict_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargeDocument)->Unit(benchmark::kMillisecond);

void validate_large(benchmark::State& state, bool assert_formats, bool detailed) {
  const std::string& text = large_document();
  const JsonValue document = parse(text);
  const Validator v = tree_validator(assert_formats);
  if (!v.is_valid(document)) throw std::runtime_error("the large document must be valid");
  for (auto _ : state) {
    if (detailed) {
      auto result = v.validate(document);
      benchmark::DoNotOptimize(result);
    } else {
      bool valid = v.is_valid(document);
      benchmark::DoNotOptimize(valid);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}

void BM_ValidateLargeFormatsAsserted(benchmark::State& state) {
  validate_large(state, true, false);
}
void BM_ValidateLargeFormatsAnnotated(benchmark::State& state) {
  validate_large(state, false, false);
}
void BM_ValidateLargeDetailed(benchmark::State& state) { validate_large(state, true, true); }
BENCHMARK(BM_ValidateLargeFormatsAsserted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateLargeFormatsAnnotated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateLargeDetailed)->Unit(benchmark::kMillisecond);

// Real contracts on the fixtures' baseline documents: a signed device bundle
// (formats asserted) and a chained journal slot.
void validate_contract(benchmark::State& state, const std::vector<std::string_view>& texts,
                       std::string_view contract, bool assert_formats, std::string_view file,
                       std::string_view table) {
  const Registry registry = registry_of(texts);
  auto v = registry.compile_reference(fmt::format("{}{}.schema.json", kBase, contract),
                                      {.assert_formats = assert_formats});
  if (!v) throw std::runtime_error(v.error());
  const JsonValue document = fixture_baseline(file, table);
  if (!v->is_valid(document)) throw std::runtime_error("the baseline must be valid");
  for (auto _ : state) {
    bool valid = v->is_valid(document);
    benchmark::DoNotOptimize(valid);
  }
}

void BM_ValidateBundleBaseline(benchmark::State& state) {
  validate_contract(state, kManagedDelivery, "profiles-v2-v1", true, "profiles-v2-v1.json",
                    "catalog bundle");
}
void BM_ValidateJournalSlotBaseline(benchmark::State& state) {
  validate_contract(state, kJournal, "windows-protected-journal-v1", false,
                    "windows-protected-journal-v1.json", "chained record");
}
BENCHMARK(BM_ValidateBundleBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ValidateJournalSlotBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
