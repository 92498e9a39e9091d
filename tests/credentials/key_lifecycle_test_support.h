#pragma once

// What the key lifecycle tests share: a clock the test sets, a random source
// that can fail, and readings of a device journal.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "account_server.h"
#include "base/datetime.h"
#include "credentials/key_inventory.h"
#include "device_journal.h"
#include "journal/clock_random.h"
#include "journal/journal_records.h"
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

// When a test's key is proved, unless it says otherwise.
inline const DateTime kT0 = at("2026-12-15T00:00:00Z");
// The secret the account server's challenges carry to the device key.
inline constexpr testing::ChallengeSecret kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                     12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                     23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The envelope the profile trust verifier hands a payload out of; the
// bodies after the verifier only digest it.
inline json::JsonValue signed_envelope(const json::JsonValue& payload) {
  json::JsonObject transcript;
  transcript.insert_or_assign("payload", json::clone_json_value(payload));
  transcript.insert_or_assign("signature_algorithm", json::JsonValue("Ed25519"));
  transcript.insert_or_assign("signing_key_id", json::JsonValue("psk_AAAAAAAAAAAAAAAAAAAAAA"));
  json::JsonObject envelope;
  envelope.insert_or_assign("schema_version", json::JsonValue::from_u64(1));
  envelope.insert_or_assign("signed_transcript", json::JsonValue(std::move(transcript)));
  envelope.insert_or_assign("signature", json::JsonValue(std::string(86, 's')));
  return json::JsonValue(std::move(envelope));
}

// "ok" or the error code.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error();
}

// The device's key record of its provider key name, and its pending entry.
inline const json::JsonValue& device_key_record(testing::DeviceJournal& device) {
  return *journal::lookup_key_record_by_provider_name(device.document(),
                                                      testing::DeviceJournal::kProviderKeyName)
              .value();
}
inline json::JsonValue device_pending_entry(testing::DeviceJournal& device) {
  return build_pending_key_entry(device.keys(), device_key_record(device)).value();
}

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
