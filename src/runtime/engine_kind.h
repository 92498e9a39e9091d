#pragma once

// The VPN engines the service runs. Stands in until the IPC records carry
// the one shared enumeration.

#include <string_view>

namespace tessaryn::runtime {

enum class EngineKind { sing_box, trust_tunnel, caskline };

// The debug names used in messages.
constexpr std::string_view debug_name(EngineKind kind) {
  switch (kind) {
    case EngineKind::sing_box:
      return "SingBox";
    case EngineKind::trust_tunnel:
      return "TrustTunnel";
    case EngineKind::caskline:
      return "Caskline";
  }
  return "SingBox";
}

}  // namespace tessaryn::runtime
