/*
 * Holds what start-up prepared until the service takes it over. Before prepare() succeeds and
 * after release(), the launcher check fails and the getters return null.
 */
#include "service/runtime_startup.h"

#include "service/runtime_services.h"

namespace tessaryn::service {

Result<void> RuntimeStartup::prepare() {
  // TRY returns before the assignment, so a failed call leaves prepared_ as it was.
  prepared_ =
      TRY(prepare_service_renderer(files_, platform::make_linux_network_inventory(), verify_));
  return {};
}

Result<void> RuntimeStartup::check_caller_executable(std::string_view image_path,
                                                     int image_fd) const {
  if (!prepared_) return fail("named-pipe caller executable path rejected");
  return check_installed_launcher(prepared_->installation, image_path, image_fd);
}

const RendererInstallation* RuntimeStartup::installation() const {
  // Points into prepared_, so it must not be used after release().
  return prepared_ ? &prepared_->installation : nullptr;
}

std::unique_ptr<Renderer> RuntimeStartup::take_renderer() {
  // Moves the renderer out but keeps prepared_, so the launcher check still works; a second call
  // returns null.
  return prepared_ ? std::move(prepared_->renderer) : nullptr;
}

std::unique_ptr<NetworkContextProvider> RuntimeStartup::take_network_context() {
  return prepared_ ? std::move(prepared_->network_context) : nullptr;
}

void RuntimeStartup::release() { prepared_.reset(); }

}  // namespace tessaryn::service
