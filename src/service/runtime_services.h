#pragma once

// The trusted renderer's start-up behind the service's interface: the
// verified installation and the confined renderer on it, and the
// installed-launcher check of the pipe caller verification.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "runtime/engine_services.h"
#include "runtime/trusted_renderer.h"
#include "service/connection_runtime.h"
#include "service/runtime_adapters.h"

namespace tessaryn::service {

class TrustedRendererStartup final : public RendererStartup {
 public:
  explicit TrustedRendererStartup(runtime::InstallationCheck verify =
                                      [] { return runtime::verify_installed_artifacts(); })
      : verify_(std::move(verify)) {}

  // The installation around the running service, and the renderer on it.
  Result<PreparedRenderer> prepare_trusted_renderer(runtime::ProtectedFiles& files) override;
  // The caller's image path and its running image, open at `image_fd`.
  Result<void> check_pipe_caller_executable(const RendererInstallation& installation,
                                            std::string_view image_path, int image_fd) override;

 private:
  runtime::InstallationCheck verify_;
};

}  // namespace tessaryn::service
