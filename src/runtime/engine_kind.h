#pragma once

// The VPN engines the service runs. Stands in until the IPC records carry
// the one shared enumeration.

#include <array>
#include <string_view>
#include <type_traits>

namespace tessaryn::runtime {

enum class EngineKind { sing_box, trust_tunnel, caskline };

// The names engines have in JSON (renderer replies, IPC records).
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<EngineKind>) {
  return {"sing_box", "trust_tunnel", "caskline"};
}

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
