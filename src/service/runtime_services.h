#pragma once

// The connection runtime's renderer, network context and installed-launcher
// check behind the interfaces the request handlers and the caller
// verification use.

#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/network_inventory.h"
#include "runtime/engine_services.h"
#include "runtime/network_context.h"
#include "runtime/trusted_renderer.h"
#include "service/connection_runtime.h"

namespace tessaryn::service {

class TrustedRendererService final : public Renderer {
 public:
  explicit TrustedRendererService(std::unique_ptr<runtime::Renderer> renderer)
      : renderer_(std::move(renderer)) {}
  Result<RenderedConfiguration, RenderFailure> render(const RenderRequest& request) override;

 private:
  std::unique_ptr<runtime::Renderer> renderer_;
};

class NetworkContextService final : public NetworkContextProvider {
 public:
  explicit NetworkContextService(std::unique_ptr<runtime::NetworkContextProvider> provider)
      : provider_(std::move(provider)) {}
  Result<json::JsonValue> collect() override;

 private:
  std::unique_ptr<runtime::NetworkContextProvider> provider_;
};

RenderFailure service_render_failure(runtime::RenderFailure failure);

// Verifies the installation around the running service, prepares the
// trusted renderer and builds the network-context provider on `inventory`;
// the error is the failure's text.
Result<PreparedRenderer> prepare_service_renderer(
    runtime::ProtectedFiles& files, std::unique_ptr<platform::NetworkInventory> inventory,
    const runtime::InstallationCheck& verify = [] {
      return runtime::verify_installed_artifacts();
    });

// The pipe caller check against the verified installation: the caller's
// image path and its running image, open at `image_fd`.
Result<void> check_installed_launcher(const RendererInstallation& installation,
                                      std::string_view image_path, int image_fd);

}  // namespace tessaryn::service
