// msiexec.exe: the Windows installer, for the one command line the updater
// passes:
//
//   msiexec.exe /i <msi> /passive /norestart /l*v <log>
//
// anything else exits 87 (invalid parameter). The package is extracted with
// msiextract into a new private folder beside the mapped Program Files
// (<root>/opt); what lies under the package's Program Files folder then moves
// into <root>/opt, so the product's "Tessaryn\..." files land in the product
// folder, replacing the files there; "*.exe" files become executable. The log
// is written whatever happens once the command line is accepted. A package
// msiextract refuses (it says so on its error stream; its exit code says
// nothing) ends with exit code 1 and leaves the product folder untouched.
//
// msiextract names the 32-bit Program Files folder "Program Files" and leaves
// the 64-bit one out of its paths, so both "Program Files/..." and the other
// top-level entries of the extraction count as Program Files content.
//
// When the package holds the service's program, the service is stopped
// through its service manager (platform/service_manager.h) after the package
// has been extracted and before any file moves, and started again once the
// files have moved, as the Windows installer's service control does. A stop
// that fails or does not end in time leaves the product folder untouched and
// fails the install, its log saying why; the service manager is then asked
// to run the service again once that stop has ended. A half-finished copy is
// not rolled back; the service is started again whatever the copy did, and
// nothing between the stop and the start can end the installer by an
// exception. An installer that ends there all the same (killed) leaves the
// service to its manager: the supervisor holds a stop only while the
// installer's connection stays open, and the updater that waits for the
// installer asks systemd for a start.
//
// Folders the installer creates get their mode exactly (0755), whatever the
// umask: the desktop application runs as the user. An extraction folder
// (".msiexec-XXXXXX", mode 0700) is locked while its installer runs; one that
// no running installer holds was left by one that was killed, and the next
// installer removes it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "platform/file_io.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/private_folder.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn;

constexpr const char* kMsiextract = "/usr/bin/msiextract";
constexpr int kInvalidParameter = 87;
constexpr int kFailed = 1;
constexpr std::size_t kErrorStreamLimit = 65536;
constexpr std::string_view kExtractionPrefix = ".msiexec-";
constexpr mode_t kFolderMode = 0755;
// The service's program within the product folder.
constexpr const char* kProductFolder = "Tessaryn";
constexpr const char* kServiceProgram = "service/tessaryn-vpn-service.exe";
// The service asks for 5 s to stop and systemd kills it after 30 s; a
// sanitizer build on a loaded machine takes over 20 s to start.
// The tests build a second installer with a stop limit of their own.
#ifdef TESSARYN_MSIEXEC_STOP_LIMIT_MS
constexpr std::chrono::milliseconds kServiceStopLimit{TESSARYN_MSIEXEC_STOP_LIMIT_MS};
#else
constexpr std::chrono::milliseconds kServiceStopLimit{std::chrono::seconds(60)};
#endif
constexpr std::chrono::seconds kServiceStartLimit{120};

class Log {
 public:
  explicit Log(const fs::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
  bool is_open() const { return static_cast<bool>(fd_); }
  void line(std::string_view text) {
    std::time_t now = std::time(nullptr);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::gmtime(&now));
    std::string entry = fmt::format("MSI (s) [{}]: {}\n", stamp, text);
    (void)platform::write_all(fd_.get(), std::as_bytes(std::span(entry)));
  }

 private:
  platform::UniqueFd fd_;
};

// Runs msiextract; its complaints go to the log. Succeeds only when it ended
// with 0 and said nothing on its error stream.
Result<void> extract(const fs::path& msi, const fs::path& into, Log& log) {
  auto process = platform::spawn({.program = kMsiextract,
                                  .arguments = {"-C", into.string(), msi.string()},
                                  .std_in = platform::Stdio::null(),
                                  .std_out = platform::Stdio::null(),
                                  .std_err = platform::Stdio::pipe()});
  if (!process) return fail(fmt::format("failed to start {}: {}", kMsiextract, process.error().text()));
  platform::UniqueFd errors = process->take_stderr();
  auto said = platform::read_to_limit(errors.get(), kErrorStreamLimit);
  errors.reset();
  auto code = process->wait();
  if (!code) return fail(fmt::format("failed to wait for {}: {}", kMsiextract, code.error().text()));
  if (said && !said->bytes.empty()) {
    log.line(fmt::format("msiextract: {}", std::string_view(reinterpret_cast<const char*>(
                                                                 said->bytes.data()),
                                                             said->bytes.size())));
  }
  if (*code != 0) return fail(fmt::format("msiextract ended with {}", platform::format_exit_status(*code)));
  if (!said || !said->bytes.empty()) return fail("msiextract could not read the package");
  return ok();
}

// A new folder with exactly the installer's folder mode.
Result<void, platform::OsError> make_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(platform::OsError::last());
  platform::UniqueFd made = TRY(platform::open_folder(folder));
  if (::fchmod(made.get(), kFolderMode) != 0) return fail(platform::OsError::last());
  return {};
}

bool is_program(const fs::path& file) {
  std::string name = file.filename().string();
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

// Moves one extracted tree into place: folders are made (an existing one that
// is no plain folder stops the install), files replace what stands there.
Result<void> move_tree(const fs::path& from, const fs::path& to, Log& log) {
  std::error_code error;
  auto target = fs::symlink_status(to, error);
  if (fs::is_directory(fs::symlink_status(from, error))) {
    if (target.type() == fs::file_type::not_found) {
      if (auto made = make_folder(to); !made)
        return fail(fmt::format("failed to create {}: {}", to.string(), made.error().text()));
    } else if (target.type() != fs::file_type::directory) {
      return fail(fmt::format("{} is in the way of a folder", to.string()));
    }
    const auto names = platform::list_folder(from);
    if (!names) return fail(fmt::format("failed to list {}: {}", from.string(), names.error().text()));
    for (const std::string& name : *names) TRY(move_tree(from / name, to / name, log));
    return ok();
  }
  if (!fs::is_regular_file(fs::symlink_status(from, error)))
    return fail(fmt::format("the package holds {}, which is no file", from.filename().string()));
  if (target.type() == fs::file_type::directory)
    return fail(fmt::format("{} is in the way of a file", to.string()));
  if (::chmod(from.c_str(), is_program(from) ? 0755 : 0644) != 0 ||
      ::rename(from.c_str(), to.c_str()) != 0)
    return fail(fmt::format("failed to install {}: {}", to.string(), platform::OsError::last().text()));
  log.line(fmt::format("Installed {}", to.string()));
  return ok();
}

// What moves where: the package's Program Files content to the machine's.
struct Move {
  fs::path from, to;
};

Result<std::vector<Move>> planned_moves(const fs::path& extraction, const fs::path& program_files) {
  std::vector<Move> moves;
  auto list = [](const fs::path& folder) -> Result<std::vector<std::string>> {
    auto names = platform::list_folder(folder);
    if (!names) return fail(fmt::format("failed to list the package: {}", names.error().text()));
    return std::move(*names);
  };
  for (const std::string& name : TRY(list(extraction))) {
    if (name == "Program Files") {
      for (const std::string& inner : TRY(list(extraction / name)))
        moves.push_back({extraction / name / inner, program_files / inner});
    } else {
      moves.push_back({extraction / name, program_files / name});
    }
  }
  return moves;
}

// Removes the extraction folders of installers that were killed: our own
// (owner and mode as we make them, never through a link) and held by no
// running installer. One that cannot be removed is only logged.
void remove_stale_extractions(const fs::path& program_files, Log& log) {
  auto names = platform::list_folder(program_files);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kExtractionPrefix) || name.size() != kExtractionPrefix.size() + 6)
      continue;
    const fs::path folder = program_files / name;
    auto locked = platform::try_lock_folder(folder);
    if (!locked || !*locked) continue;  // no folder, a link, or a running installer's
    struct stat status {};
    if (::fstat((*locked)->get(), &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != 0700)
      continue;
    std::error_code error;
    fs::remove_all(folder, error);
    if (error)
      log.line(fmt::format("failed to remove {}: {}", folder.string(), error.message()));
    else
      log.line(fmt::format("Removed {}, left by an installer that did not finish", folder.string()));
  }
}

Result<void> move_all(const std::vector<Move>& moves, Log& log) {
  for (const Move& move : moves) TRY(move_tree(move.from, move.to, log));
  return ok();
}

// Stops the service when a manager runs it; answers that manager, to start
// the service again, or none.
Result<std::unique_ptr<platform::ServiceManager>> stop_service(Log& log) {
  auto manager = platform::find_service_manager();
  if (!manager)
    return fail(fmt::format("failed to find the service's manager: {}", manager.error()));
  if (!*manager) {
    log.line("No service manager runs the service here: nothing to stop");
    return manager;
  }
  log.line(fmt::format("Stopping the service through {}", (*manager)->name()));
  if (auto stopped = (*manager)->stop_service(kServiceStopLimit); !stopped) {
    // The stop may still end later: the service must not stay down then.
    if (auto asked = (*manager)->ask_to_run(); !asked)
      log.line(fmt::format("failed to ask for the service to run again: {}", asked.error()));
    else
      log.line("The service will run again once its stop has ended");
    return fail(fmt::format("failed to stop the service: {}", stopped.error()));
  }
  log.line("The service has stopped");
  return manager;
}

Result<void> install(const fs::path& msi, Log& log) {
  const fs::path program_files = TRY(platform::program_files_folder());
  if (auto made = platform::create_folders(program_files, kFolderMode); !made)
    return fail(fmt::format("failed to create {}: {}", program_files.string(), made.error().text()));
  remove_stale_extractions(program_files, log);
  auto extraction = platform::PrivateFolder::create(program_files, kExtractionPrefix);
  if (!extraction)
    return fail(fmt::format("failed to create a folder in {}: {}", program_files.string(),
                            extraction.error().text()));
  // Held until the folder is gone: it is no stale one while we run.
  auto held = platform::try_lock_folder(extraction->path());
  if (!held || !*held)
    return fail(fmt::format("failed to lock {}", extraction->path().string()));
  TRY(extract(msi, extraction->path(), log));
  const std::vector<Move> moves = TRY(planned_moves(extraction->path(), program_files));

  std::error_code error;
  const bool holds_service = std::ranges::any_of(moves, [&](const Move& move) {
    return move.to == program_files / kProductFolder &&
           fs::is_regular_file(fs::symlink_status(move.from / kServiceProgram, error));
  });
  std::unique_ptr<platform::ServiceManager> manager;
  if (holds_service) manager = TRY(stop_service(log));

  auto moved = move_all(moves, log);
  if (!manager) return moved;
  log.line(fmt::format("Starting the service through {}", manager->name()));
  if (auto started = manager->start_service(kServiceStartLimit); !started) {
    const std::string why = fmt::format("failed to start the service: {}", started.error());
    if (!moved) {
      log.line(why);
      return moved;
    }
    return fail(why);
  }
  log.line("The service runs");
  return moved;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() != 6 || args[0] != "/i" || args[1].empty() || args[2] != "/passive" ||
      args[3] != "/norestart" || args[4] != "/l*v" || args[5].empty()) {
    fmt::print(stderr,
               "msiexec.exe: invalid parameter; accepted is only "
               "/i <package> /passive /norestart /l*v <log>\n");
    return kInvalidParameter;
  }
  const fs::path msi(args[1]);
  Log log{fs::path(args[5])};
  if (!log.is_open()) {
    fmt::print(stderr, "msiexec.exe: failed to open the log {}: {}\n", args[5],
               platform::OsError::last().text());
    return kFailed;
  }
  log.line("=== Verbose logging started ===");
  log.line(fmt::format("Installing product {}", msi.string()));
  if (auto installed = install(msi, log); !installed) {
    log.line(installed.error());
    log.line("Product: Tessaryn -- Installation failed.");
    log.line("MainEngineThread is returning 1");
    fmt::print(stderr, "msiexec.exe: {}\n", installed.error());
    return kFailed;
  }
  log.line("Product: Tessaryn -- Installation completed successfully.");
  log.line("MainEngineThread is returning 0");
  return 0;
}
