#pragma once

// Where the Windows locations of the system live on this machine. Every
// machine-wide location sits under one root, TESSARYN_PLATFORM_ROOT (unset or
// empty: "/"), so a test or a local run gets a private machine in a folder.
// The environment is read on every call: nothing is cached.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tessaryn::platform {

// The machine root: TESSARYN_PLATFORM_ROOT, or "/" when unset or empty. A
// relative root is refused, since it would move every location with the
// working folder.
Result<std::filesystem::path> platform_root();

// %ProgramData%: <root>/var/lib.
Result<std::filesystem::path> program_data_folder();

// Sets the ProgramData variable of this process to program_data_folder()
// when it is not set, so the programs it starts find the machine's data
// where Windows would tell them (the tunnel client's trust store). Call it
// before any thread starts: the environment is not thread-safe.
Result<void> export_program_data_variable();

// The machine's Program Files folder: <root>/opt.
Result<std::filesystem::path> program_files_folder();

// The machine's certificate trust, which the HTTPS client and the
// Authenticode check verify against:
// <root>/etc/ssl/certs/ca-certificates.crt (the system bundle when the root
// is "/"; a test puts its CA there).
Result<std::filesystem::path> machine_trust_file();

// The Windows system folder: <root>/usr/lib/tessaryn/System32.
Result<std::filesystem::path> system32_folder();

// %SystemRoot% / %WINDIR%: the SystemRoot variable when set, else the parent
// of the mapped System32 (<root>/usr/lib/tessaryn).
Result<std::filesystem::path> windows_folder();

// %LOCALAPPDATA%: the LOCALAPPDATA variable, else $XDG_STATE_HOME, else
// ~/.local/state (HOME, else the account's home folder). Per user, so not
// under the machine root.
Result<std::filesystem::path> local_app_data_folder();

// The socket standing in for the named pipe \\.\pipe\NAME:
// <root>/run/tessaryn/pipe/NAME. The name must be one plain path component.
Result<std::filesystem::path> pipe_socket_path(std::string_view name);

// The folder of the machine key store: <root>/var/lib/tessaryn-ksp.
Result<std::filesystem::path> key_storage_folder();

// The running program's own file (/proc/self/exe).
Result<std::filesystem::path> executable_path();

// The installation's product folder: the parent of the running program's
// folder.
Result<std::filesystem::path> product_folder();

}  // namespace tessaryn::platform
