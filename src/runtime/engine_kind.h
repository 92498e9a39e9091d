#pragma once

// The VPN engines the service runs: the one enumeration of the IPC records,
// with the debug names the runtime's messages and log lines use.

#include <string_view>

#include "ipc/enums.h"

namespace tessaryn::runtime {

using ipc::EngineKind;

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
