// Completing a Caskline engine envelope: reading it, putting fresh SOCKS
// credentials into both halves, rendering both files and checking the helper
// text as the tunnel client will. Done once per Caskline start.

#include <benchmark/benchmark.h>

#include <string>

#include "runtime/caskline_envelope.h"

namespace {

std::string envelope(int extra_outbounds) {
  std::string outbounds =
      R"({"tag":"caskline","type":"socks","server":"127.0.0.1","server_port":31884})";
  for (int i = 0; i < extra_outbounds; ++i)
    outbounds += R"(,{"tag":"direct-)" + std::to_string(i) + R"(","type":"direct"})";
  return R"({"schema_version":1,"helper":{"schema_version":1,"ssh":{"host":"gw1.example","port":22,)"
         R"("username":"tunnel","host_key_policy":"tofu","keep_alive_seconds":15,)"
         R"("auth":{"mode":"password","password":"correct horse battery staple"}},)"
         R"("transport":{"mode":"direct","direct":{"host":"gw1.example","port":443,"use_tls":true,)"
         R"("tls_server_name":"gw1.example","tls_verification":"system_or_tofu"}},)"
         R"("socks":{"listen_host":"127.0.0.1","listen_port":31884}},)"
         R"("sing_box":{"log":{"level":"warn"},"outbounds":[)" +
         outbounds + R"(],"route":{"final":"caskline"}}})";
}

void BM_PrepareEnvelope(benchmark::State& state) {
  const std::string text = envelope(static_cast<int>(state.range(0)));
  const auto credentials = tessaryn::runtime::generate_caskline_socks_credentials().value();
  for (auto _ : state) {
    auto prepared = tessaryn::runtime::prepare_caskline_envelope(text, credentials);
    if (!prepared) state.SkipWithError(prepared.error().c_str());
    benchmark::DoNotOptimize(prepared);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PrepareEnvelope)->Arg(1)->Arg(200);

void BM_GenerateCredentials(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(tessaryn::runtime::generate_caskline_socks_credentials());
}
BENCHMARK(BM_GenerateCredentials);

}  // namespace

BENCHMARK_MAIN();
