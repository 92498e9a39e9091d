// Our validator side by side with ajv 8 (with ajv-formats, strict mode off)
// and python-jsonschema, in one run, on two documents: the journal contract
// with a valid chained record (about 11 KB, formats annotated) and a
// generated credential-target secret payload of about 800 KB (formats
// asserted, so every material's "uuid" is checked).
//
// The peers run as child programs over files this benchmark writes into its
// build folder: the contract texts, the two documents and a plan naming the
// registry of each. ajv is installed with npm into a folder of its own there
// the first time (when node and npm are present); python-jsonschema is that
// of the python3 the build found (Debian's, where install-deps puts it). Each
// peer parses and compiles outside its timing and reports nanoseconds per
// validation. The machine may be shared: every side of the ratio table at
// the end (ours too) is its best batch of validations over three interleaved
// rounds of a second, which the load of other processes can only worsen.
// TESSARYN_BENCH_OURS_ONLY=1 in the environment skips the peers.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract_sets.h"
#include "json/writer.h"
#include "schema/validator.h"

namespace {

namespace fs = std::filesystem;
using tessaryn::bench::kContractBase;
using tessaryn::bench::kJournal;
using tessaryn::bench::kManagedDelivery;
using tessaryn::bench::parse;
using tessaryn::bench::registry_of;
using tessaryn::json::JsonValue;
using tessaryn::schema::Validator;

struct Document {
  std::string name;
  std::vector<std::string_view> contracts;
  std::string contract;
  bool assert_formats;
  std::string text;
  int peer_batch;  // validations between two clock reads in a peer
};

std::string journal_chained_record() {
  return tessaryn::json::to_compact_json(
      tessaryn::bench::fixture_baseline("windows-protected-journal-v1.json", "chained record"));
}

std::string id22(std::string_view prefix, int n) { return fmt::format("{}{:022d}", prefix, n); }

// 256 materials (half of them VLESS UUIDs) and as many profile connections,
// each a two-node graph, as fill about 800 KB.
std::string secret_payload(std::size_t target_size) {
  std::string out =
      R"({"schema":"tessaryn.credential-target-envelope.secret-payload","schema_version":2,)"
      R"("credential_target_plan_digest":"ddddddddddddddddddddddddddddddddddddddddddd","materials":[)";
  for (int i = 0; i < 256; ++i) {
    if (i > 0) out += ',';
    if (i % 2 == 0) {
      out += fmt::format(
          R"({{"schema_version":2,"target_id":"{}","target_kind":"vless_uuid","uuid":"{:08x}-aa98-41ea-b4aa-73b441d16380"}})",
          id22("ctg_", i), i * 2654435761u);
    } else {
      out += fmt::format(
          R"({{"schema_version":2,"target_id":"{}","target_kind":"ssh_password","username":"user{}","password":"secret-password-{:08x}"}})",
          id22("ctg_", i), i, i * 40503u);
    }
  }
  out += R"(],"profile_connections":[)";
  for (int c = 0; c < 1024 && out.size() < target_size; ++c) {
    if (c > 0) out += ',';
    const bool supported = c % 4 != 3;
    auto node = [&](std::string_view id, std::string_view input, std::string_view output,
                    int target) {
      return fmt::format(
          R"({{"node_id":"{}","transport_id":"caskline_ssh","contract_version":1,"input":"{}","output":"{}",)"
          R"("spec_contract_id":"caskline_ssh_spec","spec_contract_version":1,{})"
          R"("credential_refs":[{{"credential_role":"ssh_login","target_id":"{}"}}]}})",
          id, input, output,
          supported ? fmt::format(R"("spec":{{"port":{},"host":"node{}.example.com"}},)", 22 + c, c)
                    : "",
          id22("ctg_", target));
    };
    out += fmt::format(
        R"({{"profile_id":"profile:{}","support_state":"{}","graph":{{"graph_id":"{}","graph_version":{},)"
        R"("execution_variant_id":"caskline_chain","nodes":[{},{}],"edges":[{{"from":"entry","to":"exit"}}],)"
        R"("final_output":"local_socks5"}}}})",
        c, supported ? "supported" : "unsupported", id22("tgr_", c), c + 1,
        node("entry", "direct", "raw_tcp", c % 256), node("exit", "raw_tcp", "local_socks5", (c + 1) % 256));
  }
  out += "]}";
  return out;
}

const std::vector<Document>& documents() {
  static const std::vector<Document> list = {
      {"journal", kJournal, "windows-protected-journal-v1", false, journal_chained_record(), 200},
      {"payload", kManagedDelivery, "credential-target-secret-payload-v2", true,
       secret_payload(800 * 1024), 1},
  };
  return list;
}

Validator ours(const Document& doc) {
  const auto registry = registry_of(doc.contracts);
  auto v = registry.compile_reference(fmt::format("{}{}.schema.json", kContractBase, doc.contract),
                                      {.assert_formats = doc.assert_formats});
  if (!v) throw std::runtime_error(v.error());
  return std::move(*v);
}

void validate_once(const Validator& v, const JsonValue& value, bool detailed) {
  if (detailed) {
    auto result = v.validate(value);
    benchmark::DoNotOptimize(result);
  } else {
    bool valid = v.is_valid(value);
    benchmark::DoNotOptimize(valid);
  }
}

void BM_Ours(benchmark::State& state, const Document* doc, bool detailed) {
  const Validator v = ours(*doc);
  const JsonValue value = parse(doc->text);
  if (!v.is_valid(value)) throw std::runtime_error(fmt::format("{} must be valid", doc->name));
  for (auto _ : state) validate_once(v, value, detailed);
  state.counters["document_bytes"] = static_cast<double>(doc->text.size());
}

constexpr int kRounds = 3;

// Our figure for the ratio table, taken as the peers take theirs: the best
// batch of `peer_batch` validations over `seconds`.
double best_batch_ns(const Document& doc, bool detailed, double seconds) {
  const Validator v = ours(doc);
  const JsonValue value = parse(doc.text);
  using Clock = std::chrono::steady_clock;
  double best = 1e300;
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    const auto t0 = Clock::now();
    for (int i = 0; i < doc.peer_batch; ++i) validate_once(v, value, detailed);
    const std::chrono::duration<double, std::nano> took = Clock::now() - t0;
    best = std::min(best, took.count() / doc.peer_batch);
  }
  return best;
}

// The peers' lines "<document> <ns per validation>", or nothing (with the
// reason on standard error) when the peer cannot run.
std::map<std::string, double> run_peer(const std::string& command) {
  std::map<std::string, double> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char name[64];
    double ns = 0;
    if (std::sscanf(line, "%63s %lf", name, &ns) == 2) out[name] = ns;
  }
  if (pclose(pipe) != 0) {
    std::fprintf(stderr, "peer failed: %s\n", command.c_str());
    out.clear();
  }
  return out;
}

std::string quoted(const fs::path& p) { return fmt::format("'{}'", p.string()); }

std::map<std::string, std::map<std::string, double>> run_peers(double seconds) {
  const fs::path work = fs::path(TESSARYN_BINARY_DIR) / "peer-work";
  fs::create_directories(work / "schemas");
  for (const auto& contract : tessaryn::contracts::all_contracts()) {
    std::ofstream(work / "schemas" / fmt::format("{}.schema.json", contract.name))
        << contract.text;
  }
  std::string plan = fmt::format(R"({{"seconds":{},"documents":[)", seconds);
  for (const auto& doc : documents()) {
    std::ofstream(work / fmt::format("{}.json", doc.name)) << doc.text;
    std::string contracts;
    for (auto name : doc.contracts) contracts += fmt::format("{}\"{}\"", contracts.empty() ? "" : ",", name);
    plan += fmt::format(
        R"({}{{"name":"{}","file":"{}.json","contracts":[{}],"schema_id":"{}{}.schema.json","assert_formats":{},"batch":{}}})",
        &doc == &documents().front() ? "" : ",", doc.name, doc.name, contracts, kContractBase,
        doc.contract, doc.assert_formats, doc.peer_batch);
  }
  std::ofstream(work / "plan.json") << plan << "]}";

  std::map<std::string, std::map<std::string, double>> peers;
  const fs::path here = fs::path(TESSARYN_SOURCE_DIR) / "bench/schema";
  if (std::system("command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1") == 0) {
    const fs::path ajv = fs::path(TESSARYN_BINARY_DIR) / "ajv";
    if (!fs::exists(ajv / "node_modules/ajv-formats")) {
      fs::create_directories(ajv);
      const std::string install = fmt::format(
          "npm install --prefix {} --no-audit --no-fund --silent ajv@8 ajv-formats@3 >&2",
          quoted(ajv));
      if (std::system(install.c_str()) != 0) std::fprintf(stderr, "npm could not install ajv\n");
    }
    peers["ajv"] = run_peer(
        fmt::format("node {} {} {}", quoted(here / "ajv_peer.js"), quoted(work), quoted(ajv)));
  } else {
    std::fprintf(stderr, "node or npm is missing: ajv is not measured\n");
  }
  peers["python-jsonschema"] =
      run_peer(fmt::format("{} {} {}", TESSARYN_PYTHON3, quoted(here / "jsonschema_peer.py"),
                           quoted(work)));
  return peers;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (const auto& doc : documents()) {
    for (const bool detailed : {false, true}) {
      benchmark::RegisterBenchmark(
          fmt::format("{}/{}", detailed ? "ours_detailed" : "ours", doc.name).c_str(), BM_Ours,
          &doc, detailed)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();

  if (std::getenv("TESSARYN_BENCH_OURS_ONLY") != nullptr) return 0;
  // Rounds of one second per side and document, interleaved, each side
  // keeping its best: a burst of load elsewhere spoils one round, not a side.
  std::map<std::string, std::map<std::string, double>> best;  // side -> document -> ns
  auto keep = [&](const std::string& side, const std::string& doc, double ns) {
    auto [it, fresh] = best[side].emplace(doc, ns);
    if (!fresh) it->second = std::min(it->second, ns);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& doc : documents()) {
      keep("ours", doc.name, best_batch_ns(doc, false, 1.0));
      keep("ours_detailed", doc.name, best_batch_ns(doc, true, 1.0));
    }
    for (const auto& [side, figures] : run_peers(1.0)) {
      for (const auto& [doc, ns] : figures) keep(side, doc, ns);
    }
  }
  auto figure = [&](const std::string& side, const std::string& doc) {
    const auto s = best.find(side);
    if (s == best.end()) return 0.0;
    const auto d = s->second.find(doc);
    return d == s->second.end() ? 0.0 : d->second;
  };
  std::printf("\n%-10s %14s %14s %20s %12s %12s %12s\n", "document", "ours us", "ajv us",
              "python-jsonschema us", "ours/ajv", "detailed/ajv", "py/ours");
  for (const auto& doc : documents()) {
    const double mine = figure("ours", doc.name);
    const double detailed = figure("ours_detailed", doc.name);
    const double ajv = figure("ajv", doc.name);
    const double py = figure("python-jsonschema", doc.name);
    std::printf("%-10s %14.1f %14.1f %20.1f %12.2f %12.2f %12.1f\n", doc.name.c_str(), mine / 1e3,
                ajv / 1e3, py / 1e3, ajv > 0 ? mine / ajv : 0.0, ajv > 0 ? detailed / ajv : 0.0,
                mine > 0 ? py / mine : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
