#pragma once

// The transports of a connection profile (the enumeration of the IPC
// records) and the engine each one runs on.

#include "ipc/enums.h"
#include "runtime/engine_kind.h"

namespace tessaryn::runtime {

using TransportKind = ipc::TransportKind;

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
