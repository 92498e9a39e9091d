/*
 * Finds the program file of an engine. Each finder hands an environment variable's value, the
 * folder of the running executable and a list of relative paths to one shared search, which
 * returns the first file that passes the trust check, or nothing when none does. The check can
 * also be called on its own, so a path found earlier can be tested again right before use.
 */
#include "runtime/engine_executables.h"

#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "platform/known_folders.h"
#include "platform/system_tool.h"
#include "runtime/engine_runs.h"

namespace tessaryn::runtime {

namespace fs = std::filesystem;

namespace {

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // The view points into the process environment and holds no copy, so it must be used before that
  // variable changes.
  return std::string_view(value);
}

std::optional<fs::path> service_folder() {
  auto self = platform::executable_path();
  if (!self || !self->has_parent_path()) return std::nullopt;
  return self->parent_path();
}

}  // namespace

bool is_trusted_engine_executable(const fs::path& file,
                                  const std::optional<fs::path>& product_root) {
  std::error_code error;
  const fs::path absolute = fs::absolute(file, error);
  if (error) return false;
  return platform::check_program_trust(absolute, product_root).has_value();
}

bool is_trusted_engine_executable(const fs::path& file) {
  auto product = platform::product_folder();
  return is_trusted_engine_executable(file,
                                      product ? std::optional<fs::path>(*product) : std::nullopt);
}

std::optional<fs::path> find_engine_executable(std::optional<std::string_view> variable_value,
                                               const std::optional<fs::path>& folder,
                                               std::initializer_list<std::string_view> bundled) {
  std::optional<fs::path> product_root;
  // With the service in /opt/app/service the product root is /opt/app, and the bundled files are
  // looked up under /opt/app/service/engines.
  if (folder && folder->has_parent_path()) product_root = folder->parent_path();
  if (variable_value && !variable_value->empty() &&
      text::is_valid_utf8(*variable_value)) {
    fs::path named(*variable_value);
    // A named file that fails the check does not end the search; the bundled ones are still tried.
    if (is_trusted_engine_executable(named, product_root)) return named;
  }
  if (!folder) return std::nullopt;
  for (std::string_view relative : bundled) {
    fs::path candidate = *folder / "engines" / relative;
    if (is_trusted_engine_executable(candidate, product_root)) return candidate;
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
