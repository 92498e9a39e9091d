#pragma once

// Transport profile specs: the server end of a managed target as each
// transport's target-only plugin checks it. All four carry the record name
// "Spec" in their read errors. The readers check shape only; every rule on
// the values belongs to the plugin of the transport.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/record.h"
#include "json/value.h"

namespace tessaryn::ipc {

struct NaiveSpec {
  std::string host;
  std::uint16_t port = 0;
  std::string tls_server_name;
};

struct VlessSpec {
  std::string host;
  std::uint16_t port = 0;
  std::string security;
  std::string stream_transport;
  std::string websocket_path;
  std::string tls_server_name;
  std::string cdn_ip;  // absent: empty; present: must be a string
  bool sni_fragment_enabled = false;
  std::uint64_t sni_fragment_delay_ms = 0;
};

struct CasklineSpec {
  std::string host;
  std::uint16_t port = 0;
  json::JsonValue tunnel_transport;  // the underlay description, the plugin's business
};

struct TrustTunnelSpec {
  std::string hostname;
  std::vector<std::string> addresses;
  std::vector<std::string> dns_upstreams;
  std::string upstream_protocol;
  bool anti_dpi = false;
  std::string custom_sni;
  std::string client_random;
  std::string certificate;
  bool skip_verification = false;
  bool has_ipv6 = false;
  std::uint64_t mtu = 0;
};

// The record descriptions, built in transport_specs.cpp: the record engine is
// instantiated there once, not in every file that includes this one.
const json::Record<NaiveSpec>& json_record(std::type_identity<NaiveSpec>);
const json::Record<VlessSpec>& json_record(std::type_identity<VlessSpec>);
const json::Record<CasklineSpec>& json_record(std::type_identity<CasklineSpec>);
const json::Record<TrustTunnelSpec>& json_record(std::type_identity<TrustTunnelSpec>);

// Each takes the value over and releases it whatever the outcome.
Result<NaiveSpec> read_naive_spec(json::JsonValue value);
Result<VlessSpec> read_vless_spec(json::JsonValue value);
Result<CasklineSpec> read_caskline_spec(json::JsonValue value);
Result<TrustTunnelSpec> read_trust_tunnel_spec(json::JsonValue value);

}  // namespace tessaryn::ipc
