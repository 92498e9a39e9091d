// The source authority digest of a scope whose maps are full, beside the
// canonical JSON and SHA-256 of the same collected document.

#include <benchmark/benchmark.h>

#include "delivery/target_authority.h"
#include "full_journal_record.h"
#include "journal_fixture.h"
#include "json/canonical.h"

namespace {

using tessaryn::json::JsonValue;
using tessaryn::testing::JournalFixture;

// Built on the first call and kept for the process, so both benchmarks read the same document.
const JsonValue& slot() {
  static const JsonValue value = tessaryn::bench::full_journal_slot();
  return value;
}

const JsonValue& collected() {
  // The dereference relies on collection succeeding for this scope; the slot itself has passed
  // validation, since full_journal_slot throws otherwise.
  static const JsonValue value =
      *tessaryn::delivery::collect_source_authority_document(slot(), JournalFixture::kScopeKey);
  return value;
}

void BM_CanonicalJsonAndSha256OfTheCollectedDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto canonical = tessaryn::json::canonical_json(collected());
    benchmark::DoNotOptimize(tessaryn::json::sha256_base64url(*canonical));
  }
}
BENCHMARK(BM_CanonicalJsonAndSha256OfTheCollectedDocument)->Unit(benchmark::kMicrosecond);

void BM_SourceAuthorityDigest(benchmark::State& state) {
  for (auto _ : state) {
    // Takes the whole slot and the scope key, not the collected document, so finding the scope's
    // records is part of the measured time.
    auto digest =
        tessaryn::delivery::check_target_authority_records(slot(), JournalFixture::kScopeKey);
    // A refusal marks the run as failed, so its time does not pass for that of a full digest.
    if (!digest) state.SkipWithError(digest.error().c_str());
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_SourceAuthorityDigest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
