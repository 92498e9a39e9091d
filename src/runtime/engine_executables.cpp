#include "runtime/engine_executables.h"

#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "platform/known_folders.h"
#include "runtime/engine_runs.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;

namespace {

bool is_existing_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<fs::path> service_folder() {
  auto self = platform::executable_path();
  if (!self || !self->has_parent_path()) return std::nullopt;
  return self->parent_path();
}

}  // namespace

std::optional<fs::path> find_engine_executable(std::optional<std::string_view> variable_value,
                                               const std::optional<fs::path>& folder,
                                               std::initializer_list<std::string_view> bundled) {
  if (variable_value && !variable_value->empty() &&
      text::is_valid_utf8(*variable_value)) {
    fs::path named(*variable_value);
    if (is_existing_file(named)) return named;
  }
  if (!folder) return std::nullopt;
  for (std::string_view relative : bundled) {
    fs::path candidate = *folder / "engines" / relative;
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_sing_box_executable() {
  return find_engine_executable(variable(kSingBoxExeVariable), service_folder(),
                                {"sing-box/sing-box.exe"});
}

std::optional<fs::path> find_trust_tunnel_executable() {
  return find_engine_executable(
      variable(kTrustTunnelExeVariable), service_folder(),
      {"trust-tunnel/trusttunnel_client.exe", "trust-tunnel/trust-tunnel.exe"});
}

}  // namespace tessaryn::runtime
