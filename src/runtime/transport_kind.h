#pragma once

// The transports of a connection profile and the engine each one runs on.
// Stands in until the IPC records carry the one shared enumeration.

#include <array>
#include <string_view>
#include <type_traits>

#include "runtime/engine_kind.h"

namespace tessaryn::runtime {

enum class TransportKind { naive, trust_tunnel, caskline, vless };

constexpr std::array<std::string_view, 4> json_enum_names(std::type_identity<TransportKind>) {
  return {"naive", "trust_tunnel", "caskline", "vless"};
}

// naive and vless run on sing-box; the other two on engines of their own name.
constexpr EngineKind required_engine(TransportKind transport) {
  switch (transport) {
    case TransportKind::naive:
    case TransportKind::vless:
      return EngineKind::sing_box;
    case TransportKind::trust_tunnel:
      return EngineKind::trust_tunnel;
    case TransportKind::caskline:
      return EngineKind::caskline;
  }
  return EngineKind::sing_box;
}

}  // namespace tessaryn::runtime
