#include "runtime/rendered_config_acceptance.h"

#include "runtime/caskline_envelope_check.h"
#include "runtime/sing_box_config_check.h"
#include "runtime/trust_tunnel_config_check.h"

namespace tessaryn::runtime {

bool accept_rendered_config(TransportKind transport, std::string_view config,
                            const json::JsonValue& profile, const json::JsonValue& local_policy,
                            const json::JsonValue& network_context) {
  switch (transport) {
    case TransportKind::naive:
      return check_sing_box_engine_config(config, "naive", profile, network_context);
    case TransportKind::vless:
      return check_sing_box_engine_config(config, "vless", profile, network_context);
    case TransportKind::trust_tunnel:
      return check_trust_tunnel_engine_config(config, profile, network_context);
    case TransportKind::caskline:
      return check_caskline_envelope(config, profile, local_policy, network_context);
  }
  return false;
}

}  // namespace tessaryn::runtime
