#pragma once

// The run folder of one Caskline start: "caskline-run-<service pid>-<unix
// time in ns>" under the protected run root, holding helper.json until the
// tunnel client is ready, sing-box.json until sing-box has settled, and the
// four logs until teardown. The pid in the name lets a later start tell the
// folders of a service process that has ended from those of a running one.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

#include "base/result.h"
#include "platform/file_security.h"
#include "runtime/caskline_envelope.h"
#include "runtime/engine_services.h"

namespace tessaryn::runtime {

struct CasklineRunFolder {
  std::filesystem::path directory;
  std::filesystem::path helper_config_file;
  std::filesystem::path sing_box_config_file;
  std::filesystem::path helper_stdout_log;
  std::filesystem::path helper_stderr_log;
  std::filesystem::path sing_box_stdout_log;
  std::filesystem::path sing_box_stderr_log;
};

// Makes the protected folder and writes both configurations into it,
// protected. A folder whose files could not be written or protected is
// removed again: it holds credentials.
Result<CasklineRunFolder> create_caskline_run_folder(ProtectedFiles& files,
                                                     const PreparedCasklineEnvelope& prepared);

// Removes the folder and all it holds; a folder already gone is success.
Result<void> remove_caskline_run_folder(const std::filesystem::path& folder);

// Removes the Caskline run folders under `run_root` whose service process
// has ended; returns how many. Folders of running processes, of processes
// whose state cannot be told, names that do not parse, and anything that is
// not a plain folder are left alone.
Result<std::size_t> sweep_stale_caskline_runs(
    const std::filesystem::path& run_root,
    const platform::PathMetadataReader& metadata = platform::system_path_metadata());

}  // namespace tessaryn::runtime
