#pragma once

// What the key lifecycle tests share: a clock the test sets, a random source
// that can fail, and readings of a device journal.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/datetime.h"
#include "device_journal.h"
#include "journal/clock_random.h"
#include "json/value.h"
#include "platform/known_folders.h"

namespace tessaryn::credentials {

// Answers the time the test set, to the second.
class TestClock final : public journal::Clock {
 public:
  explicit TestClock(DateTime now) : now_(now) {}
  journal::JournalResult<std::string> now_timestamp() const override {
    if (failing_) return journal::unavailable();
    return format_rfc3339_utc(now_).value();
  }
  DateTime now() const { return now_; }
  void set(DateTime now) { now_ = now; }
  void advance(std::int64_t seconds) { now_ = add_seconds_to_datetime(now_, seconds).value(); }
  void fail() { failing_ = true; }

 private:
  DateTime now_;
  bool failing_ = false;
};

// The kernel's bytes until told to fail.
class TestRandom final : public journal::RandomSource {
 public:
  journal::JournalResult<void> fill_random(std::span<std::uint8_t> buffer) override {
    if (failing_) return journal::unavailable();
    return system_.fill_random(buffer);
  }
  void fail() { failing_ = true; }

 private:
  journal::SystemRandomSource system_;
  bool failing_ = false;
};

inline DateTime at(std::string_view text) { return parse_rfc3339(text).value(); }

// The files of the machine's key store folder.
inline std::size_t key_files() {
  std::size_t count = 0;
  const auto folder = platform::key_storage_folder().value();
  if (!std::filesystem::exists(folder)) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    count += entry.is_regular_file() ? 1 : 0;
  }
  return count;
}

}  // namespace tessaryn::credentials
