// validate_journal_semantics against the strict parse of the same slot bytes,
// on a record with its maps full.

#include <benchmark/benchmark.h>

#include "full_journal_record.h"
#include "journal/semantics/journal_semantics.h"
#include "json/canonical.h"
#include "json/reader.h"

namespace {

using tessaryn::json::JsonValue;

// One slot for the process, so the parse and the validation work on the same content.
const JsonValue& slot() {
  static const JsonValue value = tessaryn::bench::full_journal_slot();
  return value;
}

const std::string& slot_bytes() {
  // Encoded from the slot the other benchmark validates, which keeps the two times comparable.
  static const std::string bytes = *tessaryn::json::canonical_json(slot());
  return bytes;
}

void BM_StrictParseOfTheSlotBytes(benchmark::State& state) {
  for (auto _ : state) {
    auto value = tessaryn::json::parse_strict_json(slot_bytes());
    benchmark::DoNotOptimize(value);
  }
  // Bytes per iteration times iterations, from which the library reports a throughput beside the
  // time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slot_bytes().size()));
}
BENCHMARK(BM_StrictParseOfTheSlotBytes)->Unit(benchmark::kMicrosecond);

void BM_ValidateJournalSemantics(benchmark::State& state) {
  for (auto _ : state) {
    auto result = tessaryn::journal::validate_journal_semantics(slot());
    // The slot was already validated when it was built, so an error here is unexpected and fails
    // the run instead of timing a refusal.
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateJournalSemantics)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
