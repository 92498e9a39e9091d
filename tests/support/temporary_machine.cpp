/*
 * Fills a private System32 with programs a test can run. The installers take the folder from
 * system32(), which builds it as needed. They replace an earlier file of that name, then set mode
 * 0755.
 */
#include "temporary_machine.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace tessaryn::testing {

namespace fs = std::filesystem;

// folder_ is declared before root_variable_, so its path exists here and it outlives the variable.
TemporaryMachine::TemporaryMachine()
    : root_variable_("TESSARYN_PLATFORM_ROOT", folder_.path().c_str()) {}

namespace {
// Tools are only run from folders nobody else may write, whatever the umask.
void create_folders(const fs::path& base, const fs::path& relative) {
  fs::path folder = base;
  for (const fs::path& part : relative) {
    folder /= part;
    // A folder that already exists is no error, so calls can repeat.
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
  }
}
}  // namespace

fs::path TemporaryMachine::system32() const {
  create_folders(root(), "usr/lib/tessaryn/System32");
  return root() / "usr/lib/tessaryn/System32";
}

void TemporaryMachine::install_icacls() const {
#ifdef TESSARYN_ICACLS_PATH
  fs::path target = system32() / "icacls.exe";
  fs::copy_file(TESSARYN_ICACLS_PATH, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
#else
  throw std::runtime_error("icacls.exe is not part of this build");
#endif
}

void TemporaryMachine::install_tool(std::string_view name, const fs::path& program) const {
  fs::path relative(name);
  // "a/b.exe" makes System32/a; a bare name has an empty parent and makes nothing.
  create_folders(system32(), relative.parent_path());
  fs::path target = system32() / relative;
  fs::copy_file(program, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
}

void TemporaryMachine::install_script(std::string_view name, std::string_view body) const {
  fs::path relative(name);
  create_folders(system32(), relative.parent_path());
  fs::path target = system32() / relative;
  // The temporary stream closes at the semicolon, before the script can be run.
  std::ofstream(target, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(target, fs::perms(0755));
}

}  // namespace tessaryn::testing
