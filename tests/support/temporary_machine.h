#pragma once

// A private "machine" for a test: a temporary folder set as
// TESSARYN_PLATFORM_ROOT for the life of the object, into which the test can
// install the stand-in Windows tools or fakes of them.

#include <filesystem>
#include <string_view>

#include "scoped_variable.h"
#include "temporary_folder.h"

namespace tessaryn::testing {

class TemporaryMachine {
 public:
  TemporaryMachine();

  const std::filesystem::path& root() const { return folder_.path(); }
  // <root>/usr/lib/tessaryn/System32, created on first use.
  std::filesystem::path system32() const;

  // Copies the project's icacls.exe into System32.
  void install_icacls() const;
  // Copies a program into System32 under a relative name such as
  // "WindowsPowerShell/v1.0/powershell.exe".
  void install_tool(std::string_view name, const std::filesystem::path& program) const;
  // Writes an executable shell script into System32 under `name`.
  void install_script(std::string_view name, std::string_view body) const;

 private:
  TemporaryFolder folder_;
  ScopedVariable root_variable_;
};

}  // namespace tessaryn::testing
