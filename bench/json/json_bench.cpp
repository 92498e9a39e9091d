// Reading and canonicalising an IPC-sized (1 MiB) request: a connect_managed
// request whose bundle holds many connection manifests.

#include <benchmark/benchmark.h>

#include <string>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

// Appends members until their text reaches target_size, so the result exceeds it by up to one
// member plus the wrapper around the list.
std::string make_document(std::size_t target_size) {
  std::string members;
  for (std::size_t i = 0; members.size() < target_size; ++i) {
    if (i > 0) members += ",";
    members +=
        R"({"member_id":"member-)" + std::to_string(i) + R"(","transport":"caskline","priority":)" +
        std::to_string(i % 7) + R"(,"endpoints":[{"host":"edge-)" + std::to_string(i) +
        R"(.example.net","port":443,"tls":true},{"host":"10.0.)" + std::to_string(i % 250) +
        R"(.1","port":8443,"tls":false}],"envelope":{"alg":"RSA-OAEP-3072+A256GCM","kid":"kid-)" +
        std::to_string(i) +
        R"(","ciphertext":"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk","tag":"c2l4dGVlbiBieXRlcyB0YWc"},"labels":["eu","primary","\u00e9t\u00e9"],"weight":)" +
        std::to_string(1000 + i) + "}";
  }
  // The closing "]}}}" ends the member list, the bundle, the payload and the request, in that
  // order.
  return R"({"schema_version":3,"message_type":"request","request_id":"req-1","command":"connect_managed",)"
         R"("payload":{"connection_id":"conn-1","local_policy":{"dns":"auto","split":[],"lan_bypass":true},)"
         R"("bundle":{"bundle_version":4,"members":[)" +
         members + "]}}}";
}

const std::string& document() {
  // Asking for 512 bytes less than 1 MiB roughly makes up for the wrapper and the last member's
  // overshoot.
  static const std::string text = make_document(1024 * 1024 - 512);
  return text;
}

void BM_ParseStrict(benchmark::State& state) {
  // Fetched before the loop, so that building the text is not timed.
  const std::string& text = document();
  for (auto _ : state) {
    auto value = tessaryn::json::parse_strict_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMillisecond);

void BM_ParseStrictSecret(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = tessaryn::json::parse_strict_secret_json(text);
    // Dropping the parsed value belongs to the measured time, just as the destructor of the plain
    // value does in BM_ParseStrict.
    if (value) tessaryn::json::drop_zeroized_json_value(std::move(*value));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseStrictSecret)->Unit(benchmark::kMillisecond);

void BM_Canonicalise(benchmark::State& state) {
  // Parsed once outside the loop, so only the encoding is timed.
  const auto value = tessaryn::json::parse_strict_json(document()).value();
  for (auto _ : state) {
    auto text = tessaryn::json::canonical_json(value);
    benchmark::DoNotOptimize(text);
  }
  // Counts the bytes of the source text, not of the output, so that the rates of all benchmarks
  // here share one base.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_Canonicalise)->Unit(benchmark::kMillisecond);

void BM_ParseCanonicaliseDigest(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // Parse, encoding and hash all run in each iteration, so this time can be set against those of
    // the separate steps.
    auto value = tessaryn::json::parse_strict_json(text).value();
    auto digest = tessaryn::json::sha256_base64url(tessaryn::json::canonical_json(value).value());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseCanonicaliseDigest)->Unit(benchmark::kMillisecond);

void BM_WriteCompact(benchmark::State& state) {
  // The same input as in BM_Canonicalise, so the difference between the two times is that between
  // the writers.
  const auto value = tessaryn::json::parse_strict_json(document()).value();
  for (auto _ : state) {
    auto text = tessaryn::json::to_compact_json(value);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
