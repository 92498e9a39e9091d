// Cost of the renderer host: one confined renderer run (the double answering
// at once, so what is measured is the host: job, spawn, framing, the three
// pipe threads, the wait), a whole render of a naive profile, and hashing an
// installed artifact.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/reader.h"
#include "runtime/renderer_artifacts.h"
#include "runtime/trusted_renderer.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn;
using namespace tessaryn::runtime;

struct Fixture {
  Fixture() {
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "renderer-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    fs::create_directories(folder / "work");
    renderer.java_executable = TESSARYN_RENDERER_DOUBLE;
    renderer.work_folder = folder / "work";
    renderer.environment = {{"SystemRoot", "/w"}, {"WINDIR", "/w"}};
    renderer.accept = [](auto&&...) { return true; };
  }
  ~Fixture() { fs::remove_all(folder); }
  void script(std::string_view mode) {
    renderer.renderer_jar = folder / (std::string(mode) + ".jar");
    std::ofstream(renderer.renderer_jar) << "mode=" << mode << "\n";
  }
  fs::path folder;
  TrustedRenderer renderer;
};

void BM_RendererRunEcho(benchmark::State& state) {
  Fixture fixture;
  fixture.script("echo");
  const std::string request(std::size_t(state.range(0)), 'r');
  for (auto _ : state) {
    auto reply = launch_renderer_process(
        fixture.renderer,
        crypto::SecretBytes(
            std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
    if (!reply) state.SkipWithError("renderer run failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0) * 2);
}
BENCHMARK(BM_RendererRunEcho)->Arg(1024)->Arg(256 * 1024)->Unit(benchmark::kMillisecond);

void BM_RenderNaiveProfile(benchmark::State& state) {
  Fixture fixture;
  fixture.script("render");
  RenderRequest request;
  request.correlation_id = "cor_AAAAAAAAAAAAAAAAAAAAAA";
  request.secret_payload.member_id = "mem_AAAAAAAAAAAAAAAAAAAAAA";
  request.secret_payload.profile =
      json::parse_strict_json(
          R"({"host":"proxy.example","port":443,"username":"u","password":"p"})")
          .value();
  request.local_policy =
      json::parse_strict_json(R"({"dns":null,"lan_bypass":true,"split":null})").value();
  request.network_context = json::parse_strict_json(R"({"interface_index":2})").value();
  for (auto _ : state) {
    auto rendered = fixture.renderer.render(request);
    if (!rendered) state.SkipWithError("render failed");
  }
}
BENCHMARK(BM_RenderNaiveProfile)->Unit(benchmark::kMillisecond);

void BM_VerifyArtifactSha256(benchmark::State& state) {
  Fixture fixture;
  const fs::path file = fixture.folder / "artifact";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < state.range(0); ++i) out << block;
  }
  for (auto _ : state) {
    // The digest does not match: the whole file is read and hashed either way.
    benchmark::DoNotOptimize(verify_artifact_sha256(file, std::string(64, '0')));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0) << 20);
}
BENCHMARK(BM_VerifyArtifactSha256)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
