/*
 * Describes four transport specs to the JSON layer and reads each from a parsed value. A reader
 * hands its value to json::read, which finds the member table through the json_record overload for
 * the spec type and returns the filled struct or an error. The tables are independent of one
 * another and are built on first use. A field added to a struct stays at its initial value until
 * it also gets an entry here.
 */
#include "ipc/transport_specs.h"

namespace tessaryn::ipc {

const json::Record<NaiveSpec>& json_record(std::type_identity<NaiveSpec>) {
  static const auto record = json::record<NaiveSpec>(
      "Spec", json::required("host", &NaiveSpec::host), json::required("port", &NaiveSpec::port),
      json::required("tls_server_name", &NaiveSpec::tls_server_name));
  return record;
}

const json::Record<VlessSpec>& json_record(std::type_identity<VlessSpec>) {
  // The CDN address is the one member here that may be left out, and the field then keeps its
  // empty string. The others must be present, the websocket path included, whatever stream
  // transport is named.
  static const auto record = json::record<VlessSpec>(
      "Spec", json::required("host", &VlessSpec::host), json::required("port", &VlessSpec::port),
      json::required("security", &VlessSpec::security),
      json::required("stream_transport", &VlessSpec::stream_transport),
      json::required("websocket_path", &VlessSpec::websocket_path),
      json::required("tls_server_name", &VlessSpec::tls_server_name),
      json::defaulted("cdn_ip", &VlessSpec::cdn_ip),
      json::required("sni_fragment_enabled", &VlessSpec::sni_fragment_enabled),
      json::required("sni_fragment_delay_ms", &VlessSpec::sni_fragment_delay_ms));
  return record;
}

const json::Record<CasklineSpec>& json_record(std::type_identity<CasklineSpec>) {
  // The tunnel member is kept as a JSON value, so its presence is checked here but nothing inside
  // it.
  static const auto record = json::record<CasklineSpec>(
      "Spec", json::required("host", &CasklineSpec::host),
      json::required("port", &CasklineSpec::port),
      json::required("tunnel_transport", &CasklineSpec::tunnel_transport));
  return record;
}

const json::Record<TrustTunnelSpec>& json_record(std::type_identity<TrustTunnelSpec>) {
  static const auto record = json::record<TrustTunnelSpec>(
      "Spec", json::required("hostname", &TrustTunnelSpec::hostname),
      json::required("addresses", &TrustTunnelSpec::addresses),
      json::required("dns_upstreams", &TrustTunnelSpec::dns_upstreams),
      json::required("upstream_protocol", &TrustTunnelSpec::upstream_protocol),
      json::required("anti_dpi", &TrustTunnelSpec::anti_dpi),
      json::required("custom_sni", &TrustTunnelSpec::custom_sni),
      json::required("client_random", &TrustTunnelSpec::client_random),
      json::required("certificate", &TrustTunnelSpec::certificate),
      json::required("skip_verification", &TrustTunnelSpec::skip_verification),
      json::required("has_ipv6", &TrustTunnelSpec::has_ipv6),
      json::required("mtu", &TrustTunnelSpec::mtu));
  return record;
}

// The value is moved on, not copied, here and in the three readers below, so the caller's copy is
// not needed after the call.
Result<NaiveSpec> read_naive_spec(json::JsonValue value) {
  return json::read<NaiveSpec>(std::move(value));
}

Result<VlessSpec> read_vless_spec(json::JsonValue value) {
  return json::read<VlessSpec>(std::move(value));
}

Result<CasklineSpec> read_caskline_spec(json::JsonValue value) {
  return json::read<CasklineSpec>(std::move(value));
}

Result<TrustTunnelSpec> read_trust_tunnel_spec(json::JsonValue value) {
  return json::read<TrustTunnelSpec>(std::move(value));
}

}  // namespace tessaryn::ipc
