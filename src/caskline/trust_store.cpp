#include "caskline/trust_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/system_error.h"

namespace tessaryn::caskline {

namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string errno_text() { return last_os_error_text(); }

// The store file's text, or nothing when it does not exist.
Result<std::optional<std::string>> read_store_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno_text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text());
  // A pin another user could have written is no pin at all.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    return fail("Caskline trust store is writable by other users");
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Result<TrustRecords> load_records(const fs::path& path) {
  auto text = TRY(read_store_file(path));
  if (!text) return TrustRecords{};
  auto records = read_trust_records(*text);
  if (!records) return fail(fmt::format("invalid Caskline trust store: {}", records.error()));
  if (records->schema_version != 1) return fail("unsupported Caskline trust store schema");
  return records;
}

std::map<std::string, std::string>& map_of(TrustRecords& records, TrustRecordKind kind) {
  return kind == TrustRecordKind::kSshHostKeys ? records.ssh_host_keys : records.tls_certificates;
}

// Creates the folder and every missing one above it, each 0700.
Result<void> create_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return ok();
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    TRY(create_folders(folder.parent_path()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text());
  return ok();
}

Result<Fd> lock_folder(const fs::path& folder) {
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_text());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errno_text());
  }
  return fd;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) return fail(os_error_text(EIO));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// Temporary file, written and flushed, renamed over the store while still
// open, then the folder flushed: the store is the old file or the new one.
Result<void> replace_store(const fs::path& path, int folder_fd, const TrustRecords& records) {
  const std::string text = write_trust_records(records);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string temp_name =
      fmt::format(".caskline-tofu-{}-{}.tmp", ::getpid(), nanos < 0 ? 0 : nanos);
  Fd temp(::openat(folder_fd, temp_name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!temp) return fail(errno_text());
  auto written = [&]() -> Result<void> {
    TRY(write_all(temp.get(), text));
    if (::fsync(temp.get()) != 0) return fail(errno_text());
    if (::renameat(folder_fd, temp_name.c_str(), AT_FDCWD, path.c_str()) != 0) {
      return fail(errno_text());
    }
    return ok();
  }();
  temp.reset();
  if (!written) {
    ::unlinkat(folder_fd, temp_name.c_str(), 0);
    return written;
  }
  ::fsync(folder_fd);
  return ok();
}

}  // namespace

const json::Record<TrustRecords>& json_record(std::type_identity<TrustRecords>) {
  static const auto record = json::record<TrustRecords>(
      "TrustRecords", json::required("schema_version", &TrustRecords::schema_version),
      json::defaulted("ssh_host_keys", &TrustRecords::ssh_host_keys),
      json::defaulted("tls_certificates", &TrustRecords::tls_certificates));
  return record;
}

Result<TrustRecords> read_trust_records(std::string_view text) {
  return json::read_bytes<TrustRecords>(text);
}

std::string write_trust_records(const TrustRecords& records) {
  return json::write_indented(records);
}

fs::path resolve_trust_store_path() {
  if (const char* explicit_path = std::getenv("TESSARYN_CASKLINE_TRUST_STORE");
      explicit_path != nullptr && *explicit_path != '\0') {
    return fs::path(explicit_path);
  }
  fs::path base;
  if (const char* program_data = std::getenv("ProgramData"); program_data != nullptr) {
    base = program_data;
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / "Tessaryn" / "trust" / "caskline-tofu-v1.json";
}

Result<bool> check_or_record_trust(const fs::path& path, TrustRecordKind kind,
                                   std::string_view key, std::string_view fingerprint) {
  // A bare file name lives in the current folder; the root or an empty path
  // has no folder to hold a file.
  const bool has_parent = path.has_filename() && path != path.root_path();
  const fs::path folder = !has_parent ? fs::path() : path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  Fd lock;
  if (has_parent && fs::is_directory(folder, ec)) lock = TRY(lock_folder(folder));

  TrustRecords records = TRY(load_records(path));
  if (auto it = map_of(records, kind).find(std::string(key)); it != map_of(records, kind).end()) {
    return it->second == fingerprint;
  }
  if (!has_parent) return fail("trust store path has no parent");
  if (!lock) {
    // The folder did not exist: create it, then look again under the lock,
    // since another process may have recorded meanwhile.
    TRY(create_folders(folder));
    lock = TRY(lock_folder(folder));
    records = TRY(load_records(path));
    if (auto it = map_of(records, kind).find(std::string(key)); it != map_of(records, kind).end()) {
      return it->second == fingerprint;
    }
  }
  map_of(records, kind).emplace(std::string(key), std::string(fingerprint));
  TRY(replace_store(path, lock.get(), records));
  return true;
}

}  // namespace tessaryn::caskline
