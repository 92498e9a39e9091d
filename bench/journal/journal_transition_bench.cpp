// The transition check against what its chain step needs anyway: the
// canonical encoding and SHA-256 of the previous slot document.

#include <benchmark/benchmark.h>

#include "full_journal_record.h"
#include "journal/semantics/journal_semantics.h"
#include "journal_fixture.h"
#include "json/canonical.h"

namespace {

using tessaryn::json::JsonValue;
using tessaryn::testing::JournalFixture;

struct Pair {
  JsonValue previous;
  JsonValue next;
};

// Holds a slot and its successor, built once, so that neither benchmark builds documents in each
// iteration.
const Pair& pair() {
  static const Pair value = [] {
    // The null value only fills the place until the next line derives the successor from the
    // stored previous document.
    Pair p{tessaryn::bench::full_journal_slot(), JsonValue()};
    p.next = JournalFixture::successor(p.previous);
    // Set after the successor is made, which would otherwise replace it; the fixed time keeps the
    // pair the same from run to run.
    JournalFixture::set(p.next, {"journal_record", "written_at"},
                        JsonValue("2026-01-01T00:05:00Z"));
    return p;
  }();
  return value;
}

void BM_CanonicalSha256OfThePreviousDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto digest =
        tessaryn::json::sha256_base64url(*tessaryn::json::canonical_json(pair().previous));
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_CanonicalSha256OfThePreviousDocument)->Unit(benchmark::kMicrosecond);

void BM_ValidateJournalTransition(benchmark::State& state) {
  for (auto _ : state) {
    // The pair is meant to be accepted. A refusal is reported as an error, since a check that
    // stops early would give a misleading time.
    auto result = tessaryn::journal::validate_journal_transition(pair().previous, pair().next);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ValidateJournalTransition)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
