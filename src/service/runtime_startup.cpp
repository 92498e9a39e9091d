#include "service/runtime_startup.h"

namespace tessaryn::service {

Result<void> RuntimeStartup::prepare() {
  prepared_ = TRY(runtime::prepare_trusted_renderer(files_, verify_));
  return {};
}

Result<void> RuntimeStartup::check_caller_executable(std::string_view image_path,
                                                     int image_fd) const {
  if (!prepared_) return fail("named-pipe caller executable path rejected");
  return runtime::check_pipe_caller_executable(prepared_->installation, image_path, image_fd);
}

const runtime::RendererInstallation* RuntimeStartup::installation() const {
  return prepared_ ? &prepared_->installation : nullptr;
}

std::unique_ptr<runtime::TrustedRenderer> RuntimeStartup::take_renderer() {
  return prepared_ ? std::move(prepared_->renderer) : nullptr;
}

void RuntimeStartup::release() { prepared_.reset(); }

}  // namespace tessaryn::service
