/*
 * Turns messages into single bounded lines and appends them to a file that is rotated by size.
 * append_service_log finds the protected path, has format_service_log_line build the text, and
 * passes both to append_rotating_log, whose error it drops. That function holds one process-wide
 * lock from its poison check through folder creation, size check, rotation and write, so two
 * threads cannot both decide to rotate. Ordinary failures come back as a Result and leave the lock
 * usable; an exception makes each later append fail.
 */
#include "service/service_log.h"

#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "base/system_error.h"
#include "base/text.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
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

// Declared after the lock guard, so it is destroyed first and sets the flag while the mutex is
// still held. Comparing exception counts, rather than testing for any exception, keeps an append
// made during someone else's unwinding from poisoning the lock.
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

// A failed read for whatever reason counts as absent, so the remove and rename helpers then skip
// their step and report success.
bool metadata_readable(const fs::path& path) {
  return platform::system_path_metadata().read(path).has_value();
}

Result<void> remove_if_present(const fs::path& path) {
  if (!metadata_readable(path)) return ok();
  if (auto removed = platform::remove_file(path); !removed) return fail(removed.error().text());
  return ok();
}

Result<void> rename_if_present(const fs::path& from, const fs::path& to) {
  if (!metadata_readable(from)) return ok();
  if (auto renamed = platform::rename_file(from, to); !renamed) return fail(renamed.error().text());
  return ok();
}

// Works from the oldest generation down so that no file is overwritten before it has moved. With
// count 3: .3 is removed, .2 becomes .3, .1 becomes .2, and the live file becomes .1. The first
// failure ends the rotation with the earlier moves left in place; gaps are skipped next time.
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
  // line[end] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For 61 C3 A9 and max 2, end goes from 2 to 1 and only 61 is kept.
  std::size_t end = static_cast<std::size_t>(max);
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
  return line.substr(0, end);
}

}  // namespace

std::string format_service_log_line(std::uint64_t unix_seconds, std::string_view message) {
  std::string line = fmt::format("{} ", unix_seconds);
  // Four bytes is the longest UTF-8 sequence, so this covers the character limit; the smaller
  // message size is only an estimate, since a replacement character takes more room than the byte
  // it stands for.
  line.reserve(line.size() + std::min(message.size(), kServiceLogMessageCharacters * 4));
  for (std::size_t characters = 0; !message.empty() && characters < kServiceLogMessageCharacters;
       ++characters) {
    const text::Utf8Step step = text::next_utf8(message);
    if (!step.valid) {
      line += text::kReplacementCharacter;
    } else if (message[0] == '\r' || message[0] == '\n') {
      line += ' ';
    } else {
      line.append(message.substr(0, step.length));
    }
    message.remove_prefix(step.length);
  }
  return line;
}

fs::path format_rotated_log_path(const fs::path& path, std::uint32_t n) {
  return fs::path(fmt::format("{}.{}", path.native(), n));
}

Result<void> append_rotating_log(const fs::path& path, std::string_view line, std::uint64_t limit,
                                 std::uint32_t count) {
  // A limit of 2 leaves room for one byte and its line feed; a count of 0 would leave the live
  // file nowhere to go.
  if (limit < 2 || count == 0) return fail("rotating log limits are invalid");
  RotatingLogLock& lock = rotating_log_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.poisoned) return fail("rotating log lock is poisoned");
  PoisonOnUnwind poison(lock);

  std::error_code error;
  fs::path folder = path.parent_path();
  if (!folder.empty()) fs::create_directories(folder, error);
  if (error) return fail(os_error_text(error.value()));

  // One byte is kept back for the line feed, so even an overlong line fits a fresh file within the
  // limit.
  std::string_view used = cut_at_character(line, limit - 1);
  if (auto status = platform::file_status(path); status && status->size != 0) {
    const std::uint64_t size = status->size;
    std::uint64_t added = used.size() + 1;
    // Saturates instead of wrapping, since a wrapped sum would look small and skip the rotation.
    // With limit 100 and size 90, a 9-byte line gives exactly 100 and stays; a 10-byte line gives
    // 101 and rotates.
    std::uint64_t total = size > std::numeric_limits<std::uint64_t>::max() - added
                              ? std::numeric_limits<std::uint64_t>::max()
                              : size + added;
    if (total > limit) TRY(rotate(path, count));
  }

  // A FIFO in the log's place must not hold the writer, and anything but a
  // regular file is refused.
  auto fd = platform::open_file_for_appending(path);
  if (!fd) return fail(fd.error().text());
  std::string bytes;
  bytes.reserve(used.size() + 1);
  bytes.append(used);
  bytes.push_back('\n');
  if (auto written = platform::write_all(fd->get(), std::as_bytes(std::span(bytes))); !written)
    return fail(written.error().text());
  return ok();
}

void append_service_log(std::string_view message, const platform::Clock& clock) {
  auto path = platform::prepare_service_log_path();
  if (!path) return;
  std::string line = format_service_log_line(platform::unix_seconds(clock.wall_now()), message);
  (void)append_rotating_log(*path, line, kServiceLogByteLimit, kServiceLogRotatedCount);
}

}  // namespace tessaryn::service
