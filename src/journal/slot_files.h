#pragma once

// The journal directory and its two slot files, "slot-a.json" and
// "slot-b.json", each written through "slot-a.tmp" or "slot-b.tmp", and
// during a first start the marker "first-start.pending". Every
// file and the folder must be protected (owner LocalSystem, the protected
// access list); anything else fails closed and is never repaired.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "journal/outcome.h"
#include "platform/unique_fd.h"

namespace tessaryn::journal {

enum class JournalSlotId : std::uint8_t { kA, kB };

inline constexpr std::size_t kJournalSlotLimit = 1048576;

// What the first-start marker, "first-start.pending", says. It is written
// and flushed before the first journal key is made and removed once the
// first slot is durable, so a key without slots is a first start cut short
// only while it is there.
enum class FirstStartMark : std::uint8_t {
  // No marker: every first start finished.
  kNone,
  // A first start is under way (an empty marker): a key without slots is
  // its own, made before it was cut short.
  kPending,
  // A first start cut short is being finished: the key it left is being
  // removed, or is gone, and no start has said so yet (the marker holds a
  // line saying so).
  kKeyReplaced,
};

class JournalSlotStore {
 public:
  virtual ~JournalSlotStore() = default;
  // The file's bytes, none when there is no such file, or unavailable.
  virtual JournalResult<std::optional<std::string>> read_journal_slot(JournalSlotId slot) = 0;
  virtual JournalResult<void> write_journal_slot(JournalSlotId slot, std::string_view bytes) = 0;
  // Present means a protected file; anything else there is unavailable.
  virtual JournalResult<FirstStartMark> first_start_mark() = 0;
  // Makes the marker say `mark` durably (kNone removes it); a no-op when it
  // says so already. A key being replaced is never taken back: kPending
  // after kKeyReplaced is unavailable.
  virtual JournalResult<void> set_first_start_mark(FirstStartMark mark) = 0;
  // Removes the marker durably; a no-op when there is none. `removed`, when
  // given, runs the moment the marker is gone, before the removal is
  // flushed, with nothing else written between: a start cut short before
  // the removal leaves the marker for the next, one cut short after it has
  // run `removed`.
  virtual JournalResult<void> remove_first_start_mark(const std::function<void()>& removed) = 0;
  // What keeps the journal folder's file `name` (a slot file, the marker)
  // from being a protected file of the service, for a refusal's words:
  // "mode 0644, not 0600", "a FIFO, not a regular file", another owner.
  // Empty where nothing does.
  virtual std::string protection_facts(std::string_view name) const = 0;
};

// The prepared journal directory. On this platform the folder is also held
// under an exclusive lock for as long as the object lives: two processes
// writing one journal would fork its chain.
struct JournalDirectory {
  std::filesystem::path path;
  platform::UniqueFd lock;
};

// %ProgramData%\Tessaryn\state\protected-journal, prepared, locked and freed
// of stale temporary slot files; unavailable on any failure. `refusal`, when
// given, receives why in words for the service log ("the journal folder is
// not protected: mode 0755, not 0700").
JournalResult<JournalDirectory> prepare_journal_directory(std::string* refusal = nullptr);

// Removes protected temporary slot files of at most one slot's size from the
// directory, already prepared; any other temporary file fails, and
// `refusal`, when given, says which and why.
JournalResult<void> remove_stale_journal_temp_files(const std::filesystem::path& directory,
                                                    std::string* refusal = nullptr);

std::unique_ptr<JournalSlotStore> make_file_journal_slot_store(JournalDirectory directory);

}  // namespace tessaryn::journal
