// libFuzzer target for what comes back from the renderer, whose output a user
// steers through the profile it renders: the renderer's reply is read, and
// the rest of the input, as the configuration of the transport its first
// byte picks, goes through the service's acceptance for one fixed connection
// (profile, local policy, network context). Every input must be accepted or
// refused without a crash, a leak or undefined behaviour, and the same way
// twice. The seeds are what the renderer double renders for that connection.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "runtime/render.h"
#include "runtime/rendered_config_acceptance.h"

namespace {

using namespace tessaryn;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Connection {
  json::JsonValue profile;
  json::JsonValue local_policy;
  json::JsonValue network_context;
};

const Connection& connection() {
  static const Connection fixed{
      *json::parse_strict_json(
          R"({"host":"198.51.100.7","port":22,"username":"root","password":"pw",)"
          R"("hostname":"vpn.example","uuid":"5f0c6f7e-1d2b-4c3a-9e8f-7a6b5c4d3e2f",)"
          R"("websocket_path":"/ws","auth":{"mode":"password","password":"pw"},)"
          R"("tunnel_transport":{"mode":"direct","payload":"","use_tls":false,)"
          R"("tls_server_name":""}})"),
      *json::parse_strict_json(
          R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},"split":{"enabled":false,)"
          R"("mode":"disallow","domains":[],"applications":[]},"lan_bypass":false})"),
      *json::parse_strict_json(
          R"({"interface_index":4,"interface_name":"eth0","default_gateway":"192.0.2.1",)"
          R"("system_dns":["192.0.2.53"],"on_link_prefixes":["192.0.2.2/24"],)"
          R"("capture_ipv6":false,"local_proxy_port":31884})"),
  };
  return fixed;
}

constexpr runtime::TransportKind kTransports[] = {
    runtime::TransportKind::naive, runtime::TransportKind::vless,
    runtime::TransportKind::trust_tunnel, runtime::TransportKind::caskline};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)runtime::read_renderer_response(text);
  if (size == 0) return 0;

  const Connection& c = connection();
  const runtime::TransportKind transport = kTransports[data[0] % std::size(kTransports)];
  const std::string_view config = text.substr(1);
  const bool accepted = runtime::accept_rendered_config(transport, config, c.profile,
                                                        c.local_policy, c.network_context);
  check(accepted == runtime::accept_rendered_config(transport, config, c.profile, c.local_policy,
                                                    c.network_context));
  return 0;
}
