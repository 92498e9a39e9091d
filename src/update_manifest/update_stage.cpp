/*
 * Builds the file name of a staged package and runs the Authenticode script on such a package
 * through the PowerShell found under System32.
 */
#include "update_manifest/update_stage.h"

#include <array>

#include "platform/system_paths.h"
#include "update_manifest/authenticode_script.h"
#include "update_manifest/release_channel.h"

namespace tessaryn::update_manifest {

std::string staged_msi_name(std::string_view version) {
  return "Tessaryn-" + std::string(version) + std::string(kMsiSuffix);
}

Result<platform::ExitCode> run_authenticode_check(const std::filesystem::path& msi,
                                                  std::string_view certificate_sha256,
                                                  platform::SystemToolRun run) {
  const auto powershell =
      TRY(platform::resolve_system32_path("WindowsPowerShell\\v1.0\\powershell.exe"));
  const std::array<std::string, 4> args = {"-NoProfile", "-NonInteractive", "-Command",
                                           std::string(kAuthenticodeScript)};
  // The path and digest travel as environment variables, not as pieces of the script text, so a
  // quote or space in them is not parsed as script. `run` is a copy, so the caller's own
  // environment setting stays as it was.
  run.environment = {{std::string(kAuthenticodeVariablePath), msi.string()},
                     {std::string(kAuthenticodeVariableDigest), std::string(certificate_sha256)}};
  return platform::run_system_tool_to_end(powershell, args, run);
}

}  // namespace tessaryn::update_manifest
