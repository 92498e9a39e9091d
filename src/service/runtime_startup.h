#pragma once

// What the service's start-up prepares of the connection runtime: the
// verified product installation, the trusted renderer on it and the network
// context provider. A failure ends the start ("runtime startup failed: {}"
// with its text). Until the installation is verified, no interactive caller
// passes the launcher check.

#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/network_inventory.h"
#include "runtime/engine_services.h"
#include "runtime/renderer_artifacts.h"
#include "runtime/trusted_renderer.h"
#include "service/connection_runtime.h"

namespace tessaryn::service {

class RuntimeStartup {
 public:
  explicit RuntimeStartup(
      runtime::ProtectedFiles& files,
      runtime::InstallationCheck verify = [] { return runtime::verify_installed_artifacts(); })
      : files_(files), verify_(std::move(verify)) {}

  // Verifies the installation and prepares the renderer; the error is the
  // failure's text.
  Result<void> prepare();
  // The installed launcher check of the pipe caller verification.
  Result<void> check_caller_executable(std::string_view image_path, int image_fd) const;

  const RendererInstallation* installation() const;
  // The renderer and the network context, for the service context to take over.
  std::unique_ptr<Renderer> take_renderer();
  std::unique_ptr<NetworkContextProvider> take_network_context();
  void release();

 private:
  runtime::ProtectedFiles& files_;
  runtime::InstallationCheck verify_;
  std::optional<PreparedRenderer> prepared_;
};

}  // namespace tessaryn::service
