#include "caskline/trust_store.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "base/system_error.h"
#include "platform/account_folder.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/known_folders.h"
#include "platform/process.h"

namespace tessaryn::caskline {

namespace {

namespace fs = std::filesystem;
using platform::OsError;
using platform::UniqueFd;

// "Caskline trust store <path> <fault>": every refusal names the file.
std::string refusal(const fs::path& path, std::string_view fault) {
  return fmt::format("Caskline trust store {} {}", path.string(), fault);
}

// The store file's text, or nothing when it does not exist. Opened without
// waiting, so a FIFO at its name cannot hold the client.
Result<std::optional<std::string>> read_store_file(int folder_fd, const fs::path& path) {
  auto file = platform::open_in_folder_for_reading(folder_fd, path.filename().string());
  if (!file) {
    if (file.error().code == ENOENT) return std::optional<std::string>{};
    // A link could lead to a store another account keeps.
    if (file.error().code == ELOOP) return fail(refusal(path, "is a link, which is not followed"));
    // What the kernel answers for a socket or a device without its driver.
    if (file.error().code == ENXIO) return fail(refusal(path, "is not a regular file"));
    return fail(file.error().text());
  }
  if (auto regular = platform::require_regular_file(file->get()); !regular) {
    if (regular.error().code == EINVAL) return fail(refusal(path, "is not a regular file"));
    return fail(regular.error().text());
  }
  // A pin another user could have written is no pin at all.
  auto writable = platform::writable_by_other_accounts(file->get());
  if (!writable) return fail(os_error_text(writable.error().value()));
  if (*writable) return fail(refusal(path, "is writable by other users"));
  auto read = platform::read_to_limit(file->get(), kTrustStoreSizeLimit);
  if (!read) return fail(read.error().text());
  if (read->over_limit)
    return fail(refusal(path, fmt::format("is larger than {} bytes", kTrustStoreSizeLimit)));
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()));
}

Result<TrustRecords> load_records(int folder_fd, const fs::path& path) {
  auto text = TRY(read_store_file(folder_fd, path));
  if (!text) return TrustRecords{};
  auto records = read_trust_records(*text);
  if (!records) return fail(fmt::format("invalid Caskline trust store: {}", records.error()));
  if (records->schema_version != 1) return fail("unsupported Caskline trust store schema");
  return records;
}

std::map<std::string, std::string>& map_of(TrustRecords& records, TrustRecordKind kind) {
  return kind == TrustRecordKind::kSshHostKeys ? records.ssh_host_keys : records.tls_certificates;
}

// A new temporary file in the store's folder, written, flushed, then moved
// over the store inside that folder while still open: the store is the old
// file or the new one.
Result<void> replace_store(const fs::path& path, int folder_fd, const TrustRecords& records) {
  const std::string text = write_trust_records(records);
  // A store this would make is one the next run could not read.
  if (text.size() > kTrustStoreSizeLimit)
    return fail(refusal(path, fmt::format("would grow past {} bytes", kTrustStoreSizeLimit)));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string temp_name = fmt::format(".caskline-tofu-{}-{}.tmp",
                                            platform::current_process_id(), nanos < 0 ? 0 : nanos);
  auto written = [&]() -> Result<void, OsError> {
    UniqueFd temp = TRY(platform::create_private_file(folder_fd, temp_name));
    TRY(platform::write_all(temp.get(), std::as_bytes(std::span(text))));
    TRY(platform::sync_file(temp.get()));
    return platform::replace_in_folder(folder_fd, temp_name, path.filename().string());
  }();
  if (!written) {
    // When only the folder's flush after the move failed, the name is gone already.
    (void)platform::remove_file(folder_fd, temp_name);
    return fail(written.error().text());
  }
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

Result<fs::path> resolve_trust_store_path() {
  if (const char* explicit_path = std::getenv("TESSARYN_CASKLINE_TRUST_STORE");
      explicit_path != nullptr && *explicit_path != '\0') {
    return fs::path(explicit_path);
  }
  fs::path base;
  if (const char* program_data = std::getenv("ProgramData"); program_data != nullptr) {
    base = program_data;
  } else {
    auto own = platform::local_app_data_folder();
    if (!own)
      return fail(fmt::format("no folder of this account can hold the Caskline trust store: {}",
                              own.error()));
    base = std::move(*own);
  }
  return base / "Tessaryn" / "trust" / "caskline-tofu-v1.json";
}

Result<bool> check_or_record_trust(const fs::path& path, TrustRecordKind kind, std::string_view key,
                                   std::string_view fingerprint,
                                   std::chrono::steady_clock::time_point deadline) {
  // The root or an empty path has no folder to hold a file; a bare file
  // name lives in the current folder.
  if (!path.has_filename() || path == path.root_path())
    return fail("trust store path has no parent");
  auto folder = platform::open_account_folder(path.has_parent_path() ? path.parent_path() : ".");
  if (!folder)
    return fail(fmt::format("Caskline trust store {}: {}", path.string(), folder.error()));
  auto locked = platform::lock_open_folder_by(folder->get(), deadline);
  if (!locked) return fail(locked.error().text());
  if (!*locked)
    return fail(refusal(path, "was locked by another process for the whole time limit"));

  TrustRecords records = TRY(load_records(folder->get(), path));
  auto& map = map_of(records, kind);
  if (auto it = map.find(std::string(key)); it != map.end()) return it->second == fingerprint;
  map.emplace(std::string(key), std::string(fingerprint));
  TRY(replace_store(path, folder->get(), records));
  return true;
}

}  // namespace tessaryn::caskline
