/*
 * Keeps the journal's two slots and the first-start marker as files in one locked folder.
 * prepare_journal_directory readies the folder, takes its lock and only then clears leftover
 * temporary files; its result moves into the store, which uses the lock's descriptor as its handle
 * on the folder. A slot write fills and flushes a temporary file before it replaces the slot, so
 * half-written bytes stay under the temporary name. The marker is not replaced but grown: its size
 * alone tells a pending first start from a replaced key.
 */
#include "journal/slot_files.h"

#include <array>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/protected_folders.h"

namespace tessaryn::journal {
namespace {

namespace fs = std::filesystem;

std::string json_name(JournalSlotId slot) {
  return slot == JournalSlotId::kA ? "slot-a.json" : "slot-b.json";
}
std::string temp_name(JournalSlotId slot) {
  return slot == JournalSlotId::kA ? "slot-a.tmp" : "slot-b.tmp";
}
constexpr char kFirstStartMarker[] = "first-start.pending";
// What the marker holds once a first start cut short has its key replaced,
// for whoever looks into the folder.
constexpr std::string_view kKeyReplacedLine =
    "the journal key of a first start cut short is being replaced\n";

class FileJournalSlotStore final : public JournalSlotStore {
 public:
  explicit FileJournalSlotStore(JournalDirectory directory) : directory_(std::move(directory)) {}

  JournalResult<std::optional<std::string>> read_journal_slot(JournalSlotId slot) override {
    const std::string name = json_name(slot);
    const fs::path path = directory_.path / name;
    auto metadata = platform::system_path_metadata().read(path);
    if (!metadata) {
      // Only a missing file counts as an absent slot. Any other metadata error must not look like
      // one, or a caller could take an unreadable journal for a new one.
      if (metadata.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
      return unavailable();
    }
    if (!platform::verify_protected_state_file(path)) return unavailable();
    auto fd = platform::open_in_folder_for_reading(directory_.lock.get(), name);
    // Checked by path above and again on the open descriptor, because the name could come to mean
    // another file between the check and the open.
    if (!fd || !platform::open_state_file_is_protected(fd->get())) return unavailable();
    auto size = platform::file_size(fd->get());
    if (!size || *size < 1 || *size > kJournalSlotLimit) return unavailable();
    auto read = platform::read_to_limit(fd->get(), *size);
    if (!read || read->over_limit || read->bytes.size() != *size) return unavailable();
    return std::optional<std::string>(std::in_place,
                                      reinterpret_cast<const char*>(read->bytes.data()),
                                      read->bytes.size());
  }

  JournalResult<void> write_journal_slot(JournalSlotId slot, std::string_view bytes) override {
    // The same bounds as in reading, so nothing is stored here that read_journal_slot would refuse
    // for its size.
    if (bytes.empty() || bytes.size() > kJournalSlotLimit) return unavailable();
    const std::string temp = temp_name(slot);
    // On failure the temporary file is removed, since a leftover would make the next create under
    // that name fail. The failure can also come after the move, so unavailable does not promise
    // that the old slot is still there.
    if (write_through_temp(temp, json_name(slot), bytes)) return {};
    (void)platform::remove_file(directory_.lock.get(), temp);
    return unavailable();
  }

  JournalResult<FirstStartMark> first_start_mark() override {
    const fs::path path = directory_.path / kFirstStartMarker;
    auto metadata = platform::system_path_metadata().read(path);
    if (!metadata) {
      if (metadata.error() == std::errc::no_such_file_or_directory) return FirstStartMark::kNone;
      return unavailable();
    }
    if (!platform::verify_protected_state_file(path)) return unavailable();
    // Only this store writes it, under the folder's lock: empty, or the
    // line of a key being replaced.
    return metadata->size == 0 ? FirstStartMark::kPending : FirstStartMark::kKeyReplaced;
  }

  JournalResult<void> set_first_start_mark(FirstStartMark mark) override {
    if (mark == FirstStartMark::kNone) return remove_first_start_mark({});
    const FirstStartMark now = TRY(first_start_mark());
    if (now == mark) return {};
    // The requested mark can only be kPending here: kNone went to the removal and an equal mark
    // returned above.
    if (now == FirstStartMark::kKeyReplaced) return unavailable();
    const int folder = directory_.lock.get();
    const fs::path path = directory_.path / kFirstStartMarker;
    if (now == FirstStartMark::kNone) {
      // An empty file: its name is the whole message.
      auto fd = platform::create_private_file(folder, kFirstStartMarker);
      if (!fd) return unavailable();
      // The file is protected and flushed first, then the folder, which makes the name itself
      // durable. If a step fails, the marker is taken away again where possible.
      const bool durable = platform::protect_state_file(path) && platform::sync_file(fd->get());
      fd->reset();
      if (!durable || !platform::sync_file(folder)) {
        (void)platform::remove_file(folder, kFirstStartMarker);
        return unavailable();
      }
      if (mark == FirstStartMark::kPending) return {};
    }
    // One short write: the marker reads as empty or as the whole line.
    auto fd = platform::open_file_for_appending(path);
    if (!fd || !platform::open_state_file_is_protected(fd->get())) return unavailable();
    const std::string_view line = kKeyReplacedLine;
    // A failure here leaves the marker in place, and the next first_start_mark goes by its size:
    // still kPending at 0 bytes, kKeyReplaced if anything was written.
    if (!platform::write_all(fd->get(), std::as_bytes(std::span(line.data(), line.size()))) ||
        !platform::sync_file(fd->get()))
      return unavailable();
    return {};
  }

  JournalResult<void> remove_first_start_mark(const std::function<void()>& removed) override {
    if (TRY(first_start_mark()) == FirstStartMark::kNone) return {};
    const int folder = directory_.lock.get();
    if (!platform::remove_file(folder, kFirstStartMarker)) return unavailable();
    // Not called when there was no marker or its removal failed, but it may have run although the
    // flush below fails and the caller gets unavailable.
    if (removed) removed();
    if (!platform::sync_file(folder)) return unavailable();
    return {};
  }

  std::string protection_facts(std::string_view name) const override {
    return platform::describe_unprotected(directory_.path / name,
                                          platform::ProtectedPathForm::kFile);
  }

 private:
  bool write_through_temp(const std::string& temp, const std::string& target,
                          std::string_view bytes) {
    // A new file only: an existing one (a crash's leftover, or something
    // planted) is never written through.
    auto fd = platform::create_private_file(directory_.lock.get(), temp);
    if (!fd) return false;
    if (!platform::protect_state_file(directory_.path / temp)) return false;
    if (!platform::write_all(fd->get(), std::as_bytes(std::span(bytes.data(), bytes.size()))))
      return false;
    // Flushed before the move: otherwise a crash could leave the slot's name on a file whose bytes
    // never reached the disk.
    if (!platform::sync_file(fd->get())) return false;
    fd->reset();
    if (!platform::replace_in_folder(directory_.lock.get(), temp, target)) return false;
    return platform::verify_protected_state_file(directory_.path / target).has_value();
  }

  JournalDirectory directory_;
};

}  // namespace

JournalResult<JournalDirectory> prepare_journal_directory(std::string* refusal) {
  const auto refused = [refusal](std::string why) {
    if (refusal != nullptr) *refusal = std::move(why);
    return unavailable();
  };
  auto prepared = platform::prepare_state_subfolder("protected-journal", "journal");
  if (!prepared) return refused(std::move(prepared.error()));
  fs::path directory = std::move(*prepared);
  // Held by another opener: two journals on one folder would fork the chain.
  auto lock = platform::try_lock_folder(directory);
  if (!lock) return refused("the journal folder cannot be locked: " + lock.error().text());
  // The test above catches a lock that could not be tried; this one catches an empty optional,
  // which means another holder.
  if (!*lock)
    return refused(
        "the journal folder is locked by another process: another service on this machine "
        "root, or a tool that has the journal open");
  // Only under the lock: without it this could delete a temporary file that another process is
  // writing. If it fails, the lock is released as the function returns.
  TRY(remove_stale_journal_temp_files(directory, refusal));
  return JournalDirectory{std::move(directory), std::move(**lock)};
}

JournalResult<void> remove_stale_journal_temp_files(const fs::path& directory,
                                                    std::string* refusal) {
  const auto refused = [refusal](std::string_view name, std::string why) {
    if (refusal != nullptr)
      *refusal = fmt::format("the stale temporary slot file {} {}", name, why);
    return unavailable();
  };
  // Both names are examined before either file is removed, so a refusal over slot-b.tmp leaves
  // slot-a.tmp where it was.
  std::vector<std::pair<std::string_view, fs::path>> stale;
  for (std::string_view name : {"slot-a.tmp", "slot-b.tmp"}) {
    fs::path path = directory / name;
    auto metadata = platform::system_path_metadata().read(path);
    if (!metadata) {
      if (metadata.error() == std::errc::no_such_file_or_directory) continue;
      return refused(name, "cannot be examined: " + metadata.error().message());
    }
    if (auto verified = platform::verify_protected_state_file(path); !verified)
      return refused(name, "is not a protected file of the service, so it is not removed: " +
                               platform::with_protection_facts(verified.error(), path,
                                                               platform::ProtectedPathForm::kFile));
    // Nothing larger than a slot may ever be is a leftover of ours.
    if (metadata->size > kJournalSlotLimit)
      return refused(name, fmt::format("is larger than a slot may be ({} bytes), so it is not "
                                       "removed",
                                       metadata->size));
    // A file of exactly 1048576 bytes still gets here, and so does an empty one, left by a write
    // cut short before its first byte.
    stale.emplace_back(name, std::move(path));
  }
  for (const auto& [name, path] : stale) {
    // Gone already is what the removal was for.
    std::error_code error;
    fs::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
      return refused(name, "cannot be removed: " + error.message());
  }
  return {};
}

std::unique_ptr<JournalSlotStore> make_file_journal_slot_store(JournalDirectory directory) {
  return std::make_unique<FileJournalSlotStore>(std::move(directory));
}

}  // namespace tessaryn::journal
