// What accepting a rendered configuration costs on every connect: deriving
// the expected sing-box configuration of a Caskline connection for a small
// and for a large policy, the whole Caskline envelope check, and checking a
// naive configuration member by member.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "runtime/caskline_envelope_check.h"
#include "runtime/expected_caskline_helper.h"
#include "runtime/expected_sing_box_config.h"
#include "runtime/sing_box_config_check.h"

namespace {

using namespace tessaryn;

json::JsonValue parse(const std::string& text) { return *json::parse_strict_json(text); }

const std::string kProfile = R"({"host": "203.0.113.7", "port": 22, "username": "u",
  "auth": {"mode": "password", "password": "p"},
  "tunnel_transport": {"mode": "direct", "payload": "", "use_tls": false, "tls_server_name": ""},
  "socks_auth": {"username": "a", "password": "b"}})";

std::string context(int prefixes) {
  std::string list;
  for (int i = 0; i < prefixes; ++i)
    list += fmt::format("{}\"10.{}.{}.0/24\"", i ? "," : "", i / 250, i % 250);
  return fmt::format(R"({{"capture_ipv6": true, "default_gateway": "10.0.0.1", "interface_index": 4,
    "interface_name": "Ethernet", "local_proxy_port": 31884, "on_link_prefixes": [{}],
    "system_dns": ["udp://10.0.0.1", "udp://[fe80::1]"]}})",
                     list);
}

std::string policy(int domains, int applications) {
  std::string domain_list, application_list;
  for (int i = 0; i < domains; ++i)
    domain_list += fmt::format("{}\"*.Site{}.Example.\"", i ? "," : "", i);
  for (int i = 0; i < applications; ++i)
    application_list +=
        fmt::format("{}\"c:/Program Files (x86)/Vendor {}/App{}.exe\"", i ? "," : "", i, i);
  return fmt::format(R"({{"dns": {{"source": "custom", "route": "vpn",
      "upstreams": ["https://dns.example/dns-query", "tls://1.1.1.1", "9.9.9.9"]}},
    "split": {{"enabled": {}, "mode": "allow", "domains": [{}], "applications": [{}]}},
    "lan_bypass": false}})",
                     domains + applications > 0 ? "true" : "false", domain_list, application_list);
}

void BM_BuildExpectedSingBoxConfig(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  const json::JsonValue profile = parse(kProfile);
  const json::JsonValue local_policy = parse(policy(size, size));
  const json::JsonValue network_context = parse(context(size == 0 ? 1 : 128));
  for (auto _ : state) {
    auto document = runtime::build_expected_sing_box_config(profile, local_policy, network_context);
    benchmark::DoNotOptimize(document);
    json::drop_zeroized_json_value(std::move(*document));
  }
}
// No split and one prefix; 200 domains, 200 applications and 128 prefixes.
BENCHMARK(BM_BuildExpectedSingBoxConfig)->Arg(0)->Arg(200);

void BM_CheckCasklineEnvelope(benchmark::State& state) {
  const auto size = static_cast<int>(state.range(0));
  const json::JsonValue profile = parse(kProfile);
  const json::JsonValue local_policy = parse(policy(size, size));
  const json::JsonValue network_context = parse(context(size == 0 ? 1 : 128));
  const std::string envelope =
      fmt::format(R"({{"schema_version":1,"helper":{},"sing_box":{}}})",
                  json::to_compact_json(
                      *runtime::build_expected_caskline_helper_config(profile, network_context)),
                  json::to_compact_json(*runtime::build_expected_sing_box_config(
                      profile, local_policy, network_context)));
  if (!runtime::check_caskline_envelope(envelope, profile, local_policy, network_context))
    state.SkipWithError("envelope refused");
  for (auto _ : state)
    benchmark::DoNotOptimize(
        runtime::check_caskline_envelope(envelope, profile, local_policy, network_context));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelope.size()));
}
BENCHMARK(BM_CheckCasklineEnvelope)->Arg(0)->Arg(200);

void BM_CheckNaiveConfig(benchmark::State& state) {
  const json::JsonValue profile =
      parse(R"({"host": "naive.example", "port": 443, "username": "u", "password": "p"})");
  const json::JsonValue network_context = parse(context(2));
  const std::string config = R"({"log": {"level": "warn"}, "dns": {"servers": []},
    "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Tessaryn", "auto_route": true,
                  "strict_route": true, "address": ["172.19.0.1/30"]}],
    "outbounds": [{"type": "naive", "tag": "proxy", "server": "naive.example", "server_port": 443,
                   "username": "u", "password": "p"},
                  {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
    "route": {"final": "proxy", "auto_detect_interface": true}})";
  for (auto _ : state)
    benchmark::DoNotOptimize(
        runtime::check_sing_box_engine_config(config, "naive", profile, network_context));
}
BENCHMARK(BM_CheckNaiveConfig);

}  // namespace
