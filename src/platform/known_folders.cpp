/*
 * Joins fixed relative paths to one root for the machine-wide locations, and reads environment
 * variables, the account database or /proc for the rest. under_root() asks platform_root() first,
 * so a relative root makes its callers fail instead of falling back to "/". Paths are only
 * composed: no call here creates a folder or checks that it exists.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// An unset and an empty variable mean the same: not given.
const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Result<fs::path> under_root(std::string_view relative) {
  fs::path root = TRY(platform_root());
  // `relative` must not start with a slash: "/tmp/m" with "var/lib" gives "/tmp/m/var/lib", but
  // "/var/lib" would replace the root altogether.
  return root / relative;
}

Result<fs::path> home_folder() {
  if (const char* home = variable("HOME")) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no size to suggest, hence the fixed 16384 bytes.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
  // An account without an entry is no error to getpwuid_r: it returns 0 and leaves `found` null.
  // pw_dir points into `buffer`, so the path is built before that goes away.
  if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0')
    return fail("the home folder of the account is unknown");
  return fs::path(entry.pw_dir);
}

}  // namespace

Result<fs::path> platform_root() {
  const char* root = variable("TESSARYN_PLATFORM_ROOT");
  if (root == nullptr) return fs::path("/");
  fs::path path(root);
  if (!path.is_absolute()) return fail("TESSARYN_PLATFORM_ROOT is not an absolute path");
  return path;
}

Result<fs::path> program_data_folder() { return under_root("var/lib"); }

Result<void> export_program_data_variable() {
  // Plain getenv, not variable(): a ProgramData that is set but empty counts as set and stays as
  // it is.
  if (std::getenv("ProgramData") != nullptr) return {};
  const fs::path folder = TRY(program_data_folder());
  if (::setenv("ProgramData", folder.c_str(), 0) != 0) return fail("ProgramData cannot be set");
  return {};
}

Result<fs::path> program_files_folder() { return under_root("opt"); }

Result<fs::path> machine_trust_file() { return under_root("etc/ssl/certs/ca-certificates.crt"); }

Result<fs::path> system32_folder() { return under_root("usr/lib/tessaryn/System32"); }

Result<fs::path> windows_folder() {
  if (const char* system_root = variable("SystemRoot")) return fs::path(system_root);
  return under_root("usr/lib/tessaryn");
}

Result<fs::path> local_app_data_folder() {
  if (const char* local = variable("LOCALAPPDATA")) return fs::path(local);
  if (const char* state = variable("XDG_STATE_HOME")) return fs::path(state);
  fs::path home = TRY(home_folder());
  return home / ".local/state";
}

Result<fs::path> pipe_socket_path(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return fail("invalid pipe name");
  fs::path folder = TRY(under_root("run/tessaryn/pipe"));
  return folder / name;
}

Result<fs::path> key_storage_folder() { return under_root("var/lib/tessaryn-ksp"); }

Result<fs::path> executable_path() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(fmt::format("failed to read /proc/self/exe: {}", error.message()));
  return path;
}

Result<fs::path> product_folder() {
  fs::path exe = TRY(executable_path());
  // The first step drops the file name, the second its folder: /opt/x/bin/tool gives /opt/x.
  return exe.parent_path().parent_path();
}

}  // namespace tessaryn::platform
