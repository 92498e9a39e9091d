// msiexec.exe: the Windows installer, for the one command line the updater
// passes:
//
//   msiexec.exe /i <msi> /passive /norestart /l*v <log>
//
// anything else exits 87 (invalid parameter). The package is extracted with
// msiextract into a new private folder beside the mapped Program Files
// content (<root>/opt/.msiexec-XXXXXX); each entry under the package's
// Program Files folder then replaces the entry of that name in <root>/opt, so
// the product's "Tessaryn\..." files land in the product folder, replacing
// the files there and keeping those the package does not name; "*.exe"
// files become executable. The log is written whatever happens once the
// command line is accepted. A package msiextract refuses (it says so on its
// error stream; its exit code says nothing) ends with exit code 1 and leaves
// the product folder untouched.
//
// msiextract names the 32-bit Program Files folder "Program Files" and leaves
// the 64-bit one out of its paths, so both "Program Files/..." and the other
// top-level entries of the extraction count as Program Files content.
//
// As the Windows installer does, the install replaces a product folder as one
// transaction: the complete new folder is built inside the extraction folder
// (the package's files, and hard links to the old folder's files the package
// does not name, its folders keeping their modes), flushed to the disk, and
// exchanged with the old folder in one rename, which then lies in the
// extraction folder and goes with it. Whatever ends the installer (a kill, a
// crash, a power cut), the product folder holds the old release or the new
// one, never a mix; the extraction folder a cut-short installer left (the
// package, a half-built folder, or the old release after the exchange) is
// removed by the next installer. A package with several entries under
// Program Files replaces them one after another. A file system that cannot
// exchange two folders (an overlay whose lower layer holds the product
// folder) refuses the install, the folder as it was; an exchange whose flush
// fails is installed all the same, and said to be unflushed. A product
// folder that is a mount point or holds one is refused before the service
// stops, the folder as it was and the mount point named: a mounted volume
// would leave with the old release. A mount table that cannot be read whole
// refuses the install too. No removal enters a mounted volume, and an
// extraction folder left holding one stays until it is unmounted.
//
// One installation runs at a time on a machine root: an installer holds the
// installation lock (platform/installation_lock.h) from its start to its
// end, and one that finds the lock held fails at once with 1618 (another
// installation is in progress), having touched nothing; Linux keeps the low
// 8 bits of an exit code (82), the log and the error stream say 1618. The
// lock goes with the process, so a killed installer leaves nothing that holds
// the next one off.
// Only the lock's holder empties the log: a refused installer that names the
// same log adds its lines, and one whose log cannot be opened still says
// 1618 (its updater must not take the refusal for a failure). The log must be
// a regular file, opened without waiting: a holder whose log is anything else
// fails at once, letting the lock go.
//
// When the package holds the service's program, or replaces the product
// folder the service runs from (a folder moved away would take the running
// service's own path with it), the service is stopped through its service
// manager (platform/service_manager.h) after the package has been extracted
// and before the new product folder is built, and started again once it has
// replaced the old one, as the Windows installer's service control does. A
// stop that fails or does not end in time leaves the product folder untouched
// and fails the install, its log saying why; the service manager is then
// asked to run the service again once that stop has ended. The service is
// started again whether or not the exchange took place, and nothing between
// the stop and the start can end the installer by an exception. An installer
// that ends there all the same (killed) leaves the service to its manager:
// the supervisor holds a stop only while the installer's connection stays
// open, and the updater that waits for the installer asks systemd for a
// start, holding the installation lock (unless the installer was refused
// with 1618, or another installer holds the lock: the installation under way
// then owns the service).
//
// Folders the installer creates get their mode exactly (0755), whatever the
// umask: the desktop application runs as the user. An extraction folder
// (".msiexec-XXXXXX", mode 0700) is locked while its installer runs; one that
// no running installer holds was left by one that ended early, and the next
// installer removes it through descriptors, never following a link.

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/result.h"
#include "platform/file_io.h"
#include "platform/installation_lock.h"
#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using namespace tessaryn;
using platform::OsError;
using platform::UniqueFd;

constexpr const char* kMsiextract = "/usr/bin/msiextract";
constexpr int kInvalidParameter = 87;
constexpr int kFailed = 1;
using platform::kInstallAlreadyRunning;
constexpr std::string_view kInstallAlreadyRunningText =
    "Another installation is already in progress. Complete that installation before "
    "proceeding with this install.";
constexpr std::size_t kErrorStreamLimit = 65536;
constexpr std::string_view kExtractionPrefix = ".msiexec-";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kExtractionMode = 0700;
// msiextract's name for the 32-bit Program Files folder.
constexpr const char* kProgramFiles32 = "Program Files";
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

// Two installers may name one log (two updaters of one release both write
// <stage>/install.log): it is opened for appending, and emptied only by the
// installer that holds the installation lock, so a refused installer adds its
// lines to the running installer's instead of destroying them.
//
// It is opened without waiting, and only a regular file is taken: the open of
// a FIFO nobody reads would wait for a reader, with the installation lock
// held (every other installer refused meanwhile, its updater waiting).
class Log {
 public:
  explicit Log(const fs::path& path) {
    UniqueFd fd(::open(
        path.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    // A FIFO without a reader (or a socket) refuses a non-blocking writer.
    if (!fd && errno == ENXIO) {
      why_not_open_ = "it is not a regular file";
    } else if (!fd) {
      why_not_open_ = OsError::last().text();
    } else if (!platform::require_regular_file(fd.get())) {
      why_not_open_ = "it is not a regular file";
    } else {
      fd_ = std::move(fd);
    }
  }
  bool is_open() const { return static_cast<bool>(fd_); }
  const std::string& why_not_open() const { return why_not_open_; }
  // Starts it afresh; every line is appended, so the next goes first.
  void empty() { (void)::ftruncate(fd_.get(), 0); }
  void line(std::string_view text) {
    std::time_t now = std::time(nullptr);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::gmtime(&now));
    std::string entry = fmt::format("MSI (s) [{}]: {}\n", stamp, text);
    (void)platform::write_all(fd_.get(), std::as_bytes(std::span(entry)));
  }

 private:
  UniqueFd fd_;
  std::string why_not_open_;
};

// Runs msiextract; its complaints go to the log. Succeeds only when it ended
// with 0 and said nothing on its error stream.
Result<void> extract(const fs::path& msi, const fs::path& into, Log& log) {
  auto process = platform::spawn({.program = kMsiextract,
                                  .arguments = {"-C", into.string(), msi.string()},
                                  .std_in = platform::Stdio::null(),
                                  .std_out = platform::Stdio::null(),
                                  .std_err = platform::Stdio::pipe()});
  if (!process)
    return fail(fmt::format("failed to start {}: {}", kMsiextract, process.error().text()));
  UniqueFd errors = process->take_stderr();
  auto said = platform::read_to_limit(errors.get(), kErrorStreamLimit);
  errors.reset();
  auto code = process->wait();
  if (!code)
    return fail(fmt::format("failed to wait for {}: {}", kMsiextract, code.error().text()));
  if (said && !said->bytes.empty()) {
    log.line(fmt::format(
        "msiextract: {}",
        std::string_view(reinterpret_cast<const char*>(said->bytes.data()), said->bytes.size())));
  }
  if (*code != 0)
    return fail(fmt::format("msiextract ended with {}", platform::format_exit_status(*code)));
  if (!said || !said->bytes.empty()) return fail("msiextract could not read the package");
  return ok();
}

bool is_program(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".exe";
}

// What `name` in an open folder is, not following a link; none when nothing
// has that name.
Result<std::optional<struct stat>, OsError> status_at(int folder, const std::string& name) {
  struct stat status {};
  if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
    return std::optional<struct stat>(status);
  if (errno == ENOENT) return std::optional<struct stat>();
  return fail(OsError::last());
}

Result<UniqueFd, OsError> open_folder_at(int folder, const std::string& name) {
  UniqueFd opened(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) return fail(OsError::last());
  return opened;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string joined(const std::vector<fs::path>& paths) {
  std::string text;
  for (const fs::path& path : paths) text += (text.empty() ? "" : ", ") + path.string();
  return text;
}

// Removes the folder `held` (open, and named `name` in `parent`) with all it
// holds, never following a link nor entering a mounted volume (EBUSY, the
// volume left alone); the name is removed only while it still names that
// folder.
Result<void, OsError> remove_folder(int parent, const std::string& name, int held) {
  TRY(platform::empty_open_folder(held));
  struct stat opened {};
  if (::fstat(held, &opened) != 0) return fail(OsError::last());
  const auto named = TRY(status_at(parent, name));
  if (!named || !same_file(*named, opened)) return fail(OsError{ENOENT});
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return fail(OsError::last());
  return {};
}

// The machine's Program Files folder, opened.
struct ProgramFiles {
  fs::path path;
  platform::UniqueFd folder;
};

// Made where it is missing (0755, whatever the umask). Opened only once the
// installation lock is held: the installer that needs it makes it.
Result<ProgramFiles> open_program_files() {
  const fs::path path = TRY(platform::program_files_folder());
  if (auto made = platform::create_folders(path, 0755); !made)
    return fail(fmt::format("failed to create {}: {}", path.string(), made.error().text()));
  // The machine's own folder: a link to it (as /opt can be) is followed.
  platform::UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder)
    return fail(
        fmt::format("failed to open {}: {}", path.string(), platform::OsError::last().text()));
  return ProgramFiles{path, std::move(folder)};
}

// Removes the extraction folders of installers that ended early: our own
// (owner and mode as we make them, never through a link) and held by no
// running installer. One that cannot be removed is only logged.
void remove_stale_extractions(const ProgramFiles& program_files, Log& log) {
  auto names = platform::list_open_folder(program_files.folder.get());
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kExtractionPrefix) || name.size() != kExtractionPrefix.size() + 6)
      continue;
    auto folder = open_folder_at(program_files.folder.get(), name);
    if (!folder || ::flock(folder->get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat status {};
    if (::fstat(folder->get(), &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != kExtractionMode)
      continue;
    const fs::path shown = program_files.path / name;
    // A volume mounted in it (or on it) holds someone's data, not ours.
    auto mounts = platform::mount_points_within(folder->get());
    if (!mounts || !mounts->empty()) {
      log.line(!mounts
                   ? fmt::format("failed to remove {}: failed to look for mount points in it: {}",
                                 shown.string(), mounts.error())
                   : fmt::format("Left {}, left by an installer that did not finish: it holds the "
                                 "mount point {}; once that is unmounted, the next installer "
                                 "removes it",
                                 shown.string(), joined(*mounts)));
      continue;
    }
    if (auto removed = remove_folder(program_files.folder.get(), name, folder->get()); !removed)
      log.line(fmt::format("failed to remove {}: {}", shown.string(), removed.error().text()));
    else
      log.line(fmt::format("Removed {}, left by an installer that did not finish", shown.string()));
  }
}

// This installer's extraction folder, locked while it lives and removed
// with everything in it when it goes.
class Extraction {
 public:
  static Result<Extraction> create(const ProgramFiles& program_files) {
    std::string pattern =
        (program_files.path / (std::string(kExtractionPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(fmt::format("failed to create a folder in {}: {}", program_files.path.string(),
                              OsError::last().text()));
    Extraction made(program_files.folder.get(), fs::path(pattern));
    auto opened = open_folder_at(made.parent_, made.name_);
    if (!opened || ::flock(opened->get(), LOCK_EX | LOCK_NB) != 0)
      return fail(fmt::format("failed to lock {}", pattern));
    // msiextract is given the path: it must still name the folder we hold.
    struct stat held {};
    struct stat named {};
    if (::fstat(opened->get(), &held) != 0 || ::lstat(pattern.c_str(), &named) != 0 ||
        !same_file(held, named))
      return fail(fmt::format("{} was replaced before it was locked", pattern));
    made.folder_ = std::move(*opened);
    return made;
  }
  // A moved-from one holds no folder, so its destructor removes nothing.
  Extraction(Extraction&&) noexcept = default;
  Extraction& operator=(Extraction&&) = delete;
  ~Extraction() {
    if (folder_) (void)remove_folder(parent_, name_, folder_.get());
  }

  const fs::path& path() const { return path_; }
  int folder() const { return folder_.get(); }

  // Removes it now, saying so in the log when that fails.
  void remove(Log& log) {
    if (auto removed = remove_folder(parent_, name_, folder_.get()); !removed)
      log.line(fmt::format("failed to remove {}: {}", path_.string(), removed.error().text()));
    folder_.reset();
  }

 private:
  Extraction(int parent, fs::path path)
      : parent_(parent), path_(std::move(path)), name_(path_.filename().string()) {}

  int parent_;
  fs::path path_;
  std::string name_;
  UniqueFd folder_;
};

// One entry of the package's Program Files content: `name` in the open
// extraction folder `from`, which replaces the entry of that name in
// Program Files.
struct Entry {
  int from;
  std::string name;
  bool folder;
  bool replaces;  // Program Files holds an entry of that name
};

// Gives the package's files their modes and flushes them to the disk, and
// its folders 0755; the files' paths in Program Files join `files`. Anything
// but files and folders in the package fails the install.
Result<void> prepare(int parent, const std::string& name, const fs::path& target,
                     std::vector<fs::path>& files) {
  auto failed = [&](std::string_view what, const OsError& error) {
    return fail(fmt::format("failed to {} {}: {}", what, target.string(), error.text()));
  };
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
    return failed("examine", OsError::last());
  if (S_ISREG(status.st_mode)) {
    UniqueFd file(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file || ::fchmod(file.get(), is_program(name) ? 0755 : 0644) != 0 ||
        ::fsync(file.get()) != 0)
      return failed("prepare", OsError::last());
    files.push_back(target);
    return ok();
  }
  if (!S_ISDIR(status.st_mode))
    return fail(fmt::format("the package holds {}, which is no file", name));
  auto folder = open_folder_at(parent, name);
  if (!folder) return failed("open", folder.error());
  if (::fchmod(folder->get(), kFolderMode) != 0) return failed("prepare", OsError::last());
  auto names = platform::list_open_folder(folder->get());
  if (!names) return failed("list", names.error());
  for (const std::string& inner : *names) TRY(prepare(folder->get(), inner, target / inner, files));
  if (::fsync(folder->get()) != 0) return failed("flush", OsError::last());
  return ok();
}

// What the package installs, checked against what Program Files holds: a
// file where the package has a folder, or the other way round, fails the
// install before anything changes.
Result<std::vector<Entry>> package_entries(int extraction, int program_files_32,
                                           const ProgramFiles& program_files) {
  std::vector<Entry> entries;
  auto add = [&](int from) -> Result<void> {
    auto names = platform::list_open_folder(from);
    if (!names) return fail(fmt::format("failed to list the package: {}", names.error().text()));
    for (std::string& name : *names) {
      if (from == extraction && program_files_32 >= 0 && name == kProgramFiles32) continue;
      const fs::path target = program_files.path / name;
      for (const Entry& entry : entries)
        if (entry.name == name)
          return fail(fmt::format("the package names {} twice", target.string()));
      auto ours = status_at(from, name);
      auto theirs = status_at(program_files.folder.get(), name);
      if (!ours || !*ours || !theirs)
        return fail(fmt::format("failed to examine {}: {}", target.string(),
                                (!ours     ? ours.error()
                                 : !theirs ? theirs.error()
                                           : OsError{ENOENT})
                                    .text()));
      const bool folder = S_ISDIR((*ours)->st_mode);
      if (*theirs && S_ISDIR((**theirs).st_mode) != folder)
        return fail(
            fmt::format("{} is in the way of a {}", target.string(), folder ? "folder" : "file"));
      entries.push_back({from, std::move(name), folder, theirs->has_value()});
    }
    return ok();
  };
  TRY(add(extraction));
  if (program_files_32 >= 0) TRY(add(program_files_32));
  return entries;
}

// A folder's or copied file's owner and mode as the old one had them (the
// owner first: a change of owner clears the set-id bits).
Result<void, OsError> keep_mode_and_owner(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return fail(OsError::last());
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0)
    return fail(OsError::last());
  if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(OsError::last());
  return {};
}

// A copy of a file the package leaves alone, where a link cannot be made.
Result<void, OsError> copy_file_at(int from_folder, int to_folder, const std::string& name,
                                   const struct stat& old) {
  UniqueFd from(::openat(from_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return fail(OsError::last());
  UniqueFd to(::openat(to_folder, name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return fail(OsError::last());
  std::vector<std::byte> buffer(65536);
  for (;;) {
    const std::size_t got = TRY(platform::read_some(from.get(), buffer));
    if (got == 0) break;
    TRY(platform::write_all(to.get(), std::span(buffer).first(got)));
  }
  TRY(keep_mode_and_owner(to.get(), old));
  if (::fsync(to.get()) != 0) return fail(OsError::last());
  return {};
}

// Puts into the new folder `to` what the old folder `from` holds and the
// package does not name: files as links (copies where no link can be made),
// links as links, folders alike with their modes and owners. The new
// folders are flushed to the disk.
Result<void> carry_over(int from, int to, const fs::path& target) {
  auto failed = [&](const fs::path& what, const OsError& error) {
    return fail(fmt::format("failed to keep {}: {}", what.string(), error.text()));
  };
  auto names = platform::list_open_folder(from);
  if (!names) return failed(target, names.error());
  for (const std::string& name : *names) {
    const fs::path shown = target / name;
    auto old = status_at(from, name);
    auto replacement = status_at(to, name);
    if (!old || !replacement) return failed(shown, !old ? old.error() : replacement.error());
    if (!*old) continue;  // gone meanwhile
    const bool old_folder = S_ISDIR((*old)->st_mode);
    if (*replacement) {
      if (S_ISDIR((**replacement).st_mode) != old_folder)
        return fail(fmt::format("{} is in the way of a {}", shown.string(),
                                old_folder ? "file" : "folder"));
      if (!old_folder) continue;  // the package's file replaces it
    }
    if (old_folder) {
      if (!*replacement && ::mkdirat(to, name.c_str(), 0700) != 0)
        return failed(shown, OsError::last());
      auto old_inner = open_folder_at(from, name);
      auto new_inner = open_folder_at(to, name);
      if (!old_inner || !new_inner)
        return failed(shown, !old_inner ? old_inner.error() : new_inner.error());
      TRY(carry_over(old_inner->get(), new_inner->get(), shown));
      if (auto kept = keep_mode_and_owner(new_inner->get(), **old); !kept)
        return failed(shown, kept.error());
      if (::fsync(new_inner->get()) != 0) return failed(shown, OsError::last());
    } else if (S_ISREG((*old)->st_mode)) {
      if (::linkat(from, name.c_str(), to, name.c_str(), 0) != 0) {
        if (auto copied = copy_file_at(from, to, name, **old); !copied)
          return failed(shown, copied.error());
      }
    } else if (S_ISLNK((*old)->st_mode)) {
      char link[PATH_MAX];
      const ssize_t size = ::readlinkat(from, name.c_str(), link, sizeof link - 1);
      if (size < 0) return failed(shown, OsError::last());
      link[size] = '\0';
      if (::symlinkat(link, to, name.c_str()) != 0) return failed(shown, OsError::last());
    } else {
      return fail(fmt::format("{} is no file, folder or link and cannot be kept", shown.string()));
    }
  }
  return ok();
}

// A folder the package replaces may hold no mounted volume (nor be one):
// the new folder would get copies of the volume's files, the exchange would
// carry the volume off with the old release into the extraction folder, and
// removing that folder would empty it (a product folder that is itself a
// mount point cannot be exchanged at all). Refused before the service stops,
// from the kernel's mount table, not from device numbers (an overlay's files
// keep their layer's).
Result<void> refuse_mounts(const std::vector<Entry>& entries, const ProgramFiles& program_files) {
  for (const Entry& entry : entries) {
    if (!entry.folder || !entry.replaces) continue;
    const fs::path target = program_files.path / entry.name;
    auto folder = open_folder_at(program_files.folder.get(), entry.name);
    if (!folder)
      return fail(fmt::format("failed to open {}: {}", target.string(), folder.error().text()));
    auto mounts = platform::mount_points_within(folder->get());
    if (!mounts)
      return fail(fmt::format("failed to look for mount points in {}: {}", target.string(),
                              mounts.error()));
    if (!mounts->empty())
      return fail(fmt::format(
          "failed to install {0}: {1} {2}; the installer replaces {0} whole and cannot take a "
          "mounted volume along, so {0} was left as it was. Move the volume out of {0} (mount it "
          "elsewhere) and install again",
          target.string(), joined(*mounts),
          mounts->size() == 1 ? "is a mount point" : "are mount points"));
  }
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

// Builds each entry's new folder and puts every entry in place, each in one
// step; the package's files are then installed. An entry in place whose
// change could not be flushed to the disk is installed all the same (it is
// what runs now): its path and why join `unflushed`.
Result<void> replace(const std::vector<Entry>& entries, const ProgramFiles& program_files,
                     std::vector<std::string>& unflushed) {
  const int into = program_files.folder.get();
  for (const Entry& entry : entries) {
    if (!entry.folder || !entry.replaces) continue;
    const fs::path target = program_files.path / entry.name;
    auto old = open_folder_at(into, entry.name);
    auto built = open_folder_at(entry.from, entry.name);
    struct stat old_status {};
    if (!old || !built || ::fstat(old->get(), &old_status) != 0)
      return fail(fmt::format("failed to open {}: {}", target.string(),
                              (!old     ? old.error()
                               : !built ? built.error()
                                        : OsError::last())
                                  .text()));
    TRY(carry_over(old->get(), built->get(), target));
    if (auto kept = keep_mode_and_owner(built->get(), old_status); !kept)
      return fail(fmt::format("failed to keep {}: {}", target.string(), kept.error().text()));
    if (::fsync(built->get()) != 0)
      return fail(fmt::format("failed to flush {}: {}", target.string(), OsError::last().text()));
  }
  for (const Entry& entry : entries) {
    const fs::path target = program_files.path / entry.name;
    // A folder is exchanged with the old one; a file replaces the old file.
    const unsigned how = !entry.folder ? 0 : entry.replaces ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(entry.from, entry.name.c_str(), into, entry.name.c_str(), how) != 0) {
      const OsError error = OsError::last();
      // An overlay whose lower layer holds the folder (a container image
      // that ships the product) moves no such folder, and some file systems
      // know no exchange. Replacing the folder's files one by one would
      // leave a mix of two releases where a kill lands, so the install is
      // refused, the folder as it was.
      if (entry.folder && (error.code == EXDEV || error.code == EINVAL))
        return fail(fmt::format(
            "failed to install {0}: the file system of {1} cannot replace a folder in one "
            "step ({2}); {0} was left as it was. Put {1} on a file system that can, such as a "
            "volume or a bind mount in place of an overlay whose lower layer holds the product "
            "(a container image that ships it), or mount that overlay with redirect_dir=on",
            target.string(), program_files.path.string(), error.text()));
      return fail(fmt::format("failed to install {}: {}", target.string(), error.text()));
    }
    if (::fsync(into) != 0)
      unflushed.push_back(fmt::format("{}: {}", target.string(), OsError::last().text()));
  }
  return ok();
}

Result<void> install(const fs::path& msi, const ProgramFiles& program_files, Log& log) {
  remove_stale_extractions(program_files, log);
  Extraction extraction = TRY(Extraction::create(program_files));
  TRY(extract(msi, extraction.path(), log));

  auto status_32 = status_at(extraction.folder(), kProgramFiles32);
  if (!status_32)
    return fail(fmt::format("failed to examine the package: {}", status_32.error().text()));
  UniqueFd program_files_32;
  if (*status_32 && S_ISDIR((*status_32)->st_mode)) {
    auto opened = open_folder_at(extraction.folder(), kProgramFiles32);
    if (!opened) return fail(fmt::format("failed to open the package: {}", opened.error().text()));
    program_files_32 = std::move(*opened);
  }
  const std::vector<Entry> entries =
      TRY(package_entries(extraction.folder(), program_files_32.get(), program_files));
  std::vector<fs::path> files;
  bool replaces_service = false;
  for (const Entry& entry : entries) {
    TRY(prepare(entry.from, entry.name, program_files.path / entry.name, files));
    if (!entry.folder || entry.name != kProductFolder) continue;
    const std::string program = entry.name + "/" + kServiceProgram;
    for (int folder : {entry.from, program_files.folder.get()}) {
      struct stat status {};
      if (::fstatat(folder, program.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(status.st_mode))
        replaces_service = true;
    }
  }

  TRY(refuse_mounts(entries, program_files));

  std::unique_ptr<platform::ServiceManager> manager;
  if (replaces_service) manager = TRY(stop_service(log));
  std::vector<std::string> unflushed;
  auto replaced = replace(entries, program_files, unflushed);
  if (replaced)
    for (const fs::path& file : files) log.line(fmt::format("Installed {}", file.string()));
  for (const std::string& entry : unflushed) {
    const std::string note = fmt::format(
        "Installed, but not flushed to the disk: {}; a power cut before the system writes it "
        "may bring back the release it replaced",
        entry);
    log.line(note);
    fmt::print(stderr, "msiexec.exe: {}\n", note);
  }
  if (manager) {
    log.line(fmt::format("Starting the service through {}", manager->name()));
    if (auto started = manager->start_service(kServiceStartLimit); !started) {
      const std::string why = fmt::format("failed to start the service: {}", started.error());
      if (!replaced) {
        log.line(why);
        return replaced;
      }
      return fail(why);
    }
    log.line("The service runs");
  }
  // What it holds now is the old release, or a package that did not go in.
  extraction.remove(log);
  return replaced;
}

int report_failure(Log& log, int code, std::string_view why, bool product_reached) {
  log.line(why);
  if (product_reached) log.line("Product: Tessaryn -- Installation failed.");
  log.line(fmt::format("MainEngineThread is returning {}", code));
  fmt::print(stderr, "msiexec.exe: {}\n", why);
  return code;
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
  // The lock first: an installer refused while another installation runs
  // says 1618 whatever its log, or its updater would take it for a failure
  // and start the service in the middle of that installation.
  auto lock = platform::try_installation_lock();
  const bool refused = lock && !*lock;
  Log log{fs::path(args[5])};
  if (!log.is_open() && !refused) {
    fmt::print(stderr, "msiexec.exe: failed to open the log {}: {}\n", args[5], log.why_not_open());
    return kFailed;
  }
  if (lock && *lock) log.empty();
  log.line("=== Verbose logging started ===");
  if (!lock) return report_failure(log, kFailed, lock.error(), true);
  if (!*lock) return report_failure(log, kInstallAlreadyRunning, kInstallAlreadyRunningText, false);
  auto program_files = open_program_files();
  if (!program_files) return report_failure(log, kFailed, program_files.error(), true);
  log.line(fmt::format("Installing product {}", msi.string()));
  if (auto installed = install(msi, *program_files, log); !installed)
    return report_failure(log, kFailed, installed.error(), true);
  log.line("Product: Tessaryn -- Installation completed successfully.");
  log.line("MainEngineThread is returning 0");
  return 0;
}
