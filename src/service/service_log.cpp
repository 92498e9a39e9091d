#include "service/service_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/system_error.h"
#include "platform/unique_fd.h"
#include "platform/protected_folders.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;

// The one lock of every rotating writer in the process. A holder that leaves
// by an exception poisons it for good: the files may be half-rotated, and a
// log is not worth guessing about.
struct RotatingLogLock {
  std::mutex mutex;
  bool poisoned = false;
};

RotatingLogLock& rotating_log_lock() {
  static RotatingLogLock lock;
  return lock;
}

class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(RotatingLogLock& lock)
      : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) lock_.poisoned = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  RotatingLogLock& lock_;
  int exceptions_;
};

std::string last_error() { return last_os_error_text(); }

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> remove_if_present(const fs::path& path) {
  if (metadata_readable(path) && ::unlink(path.c_str()) != 0) return fail(last_error());
  return ok();
}

Result<void> rename_if_present(const fs::path& from, const fs::path& to) {
  if (metadata_readable(from) && ::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  return ok();
}

Result<void> rotate(const fs::path& path, std::uint32_t count) {
  for (std::uint32_t k = count; k >= 2; --k) {
    TRY(remove_if_present(format_rotated_log_path(path, k)));
    TRY(rename_if_present(format_rotated_log_path(path, k - 1), format_rotated_log_path(path, k)));
  }
  TRY(remove_if_present(format_rotated_log_path(path, 1)));
  TRY(rename_if_present(path, format_rotated_log_path(path, 1)));
  return ok();
}

// The longest prefix of at most `max` bytes that does not end inside a UTF-8
// sequence.
std::string_view cut_at_character(std::string_view line, std::uint64_t max) {
  if (line.size() <= max) return line;
  std::size_t end = static_cast<std::size_t>(max);
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (written == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok();
}

// Length of the valid UTF-8 sequence at the front of text, or 0.
std::size_t utf8_sequence_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string format_service_log_line(std::uint64_t unix_seconds, std::string_view message) {
  std::string line = fmt::format("{} ", unix_seconds);
  line.reserve(line.size() + std::min(message.size(), kServiceLogMessageCharacters * 4));
  for (std::size_t characters = 0; !message.empty() && characters < kServiceLogMessageCharacters;
       ++characters) {
    std::size_t length = utf8_sequence_length(message);
    if (length == 0) {
      line += "\xEF\xBF\xBD";
      length = 1;
    } else if (length == 1 && (message[0] == '\r' || message[0] == '\n')) {
      line += ' ';
    } else {
      line.append(message.substr(0, length));
    }
    message.remove_prefix(length);
  }
  return line;
}

fs::path format_rotated_log_path(const fs::path& path, std::uint32_t n) {
  return fs::path(fmt::format("{}.{}", path.native(), n));
}

Result<void> append_rotating_log(const fs::path& path, std::string_view line, std::uint64_t limit,
                                 std::uint32_t count) {
  if (limit < 2 || count == 0) return fail("rotating log limits are invalid");
  RotatingLogLock& lock = rotating_log_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.poisoned) return fail("rotating log lock is poisoned");
  PoisonOnUnwind poison(lock);

  std::error_code error;
  fs::path folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder, error);
  if (error) return fail(os_error_text(error.value()));

  std::string_view used = cut_at_character(line, limit - 1);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size != 0) {
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t added = used.size() + 1;
    std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - added
                              ? std::numeric_limits<std::uint64_t>::max()
                              : size + added;
    if (total > limit) TRY(rotate(path, count));
  }

  platform::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(last_error());
  std::string bytes;
  bytes.reserve(used.size() + 1);
  bytes.append(used);
  bytes.push_back('\n');
  return write_all(fd.get(), bytes);
}

void append_service_log(std::string_view message, const platform::Clock& clock) {
  auto path = platform::prepare_service_log_path();
  if (!path) return;
  std::string line = format_service_log_line(platform::unix_seconds(clock.wall_now()), message);
  (void)append_rotating_log(*path, line, kServiceLogByteLimit, kServiceLogRotatedCount);
}

}  // namespace tessaryn::service
