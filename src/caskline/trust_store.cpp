#include "caskline/trust_store.h"

#include <thread>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/system_error.h"
#include "platform/file_io.h"
#include "platform/file_security.h"
#include "platform/process.h"
#include "platform/system_paths.h"

namespace tessaryn::caskline {

namespace {

namespace fs = std::filesystem;
using platform::OsError;
using platform::UniqueFd;

// The store file's text, or nothing when it does not exist.
Result<std::optional<std::string>> read_store_file(const fs::path& path) {
  auto file = platform::open_file_for_reading(path);
  if (!file) {
    if (file.error().code == ENOENT) return std::optional<std::string>{};
    return fail(file.error().text());
  }
  // A pin another user could have written is no pin at all.
  auto writable = platform::writable_by_other_accounts(file->get());
  if (!writable) return fail(os_error_text(writable.error().value()));
  if (*writable) return fail("Caskline trust store is writable by other users");
  std::string text;
  std::byte chunk[8192];
  for (;;) {
    auto n = platform::read_some(file->get(), chunk);
    if (!n) return fail(n.error().text());
    if (*n == 0) break;
    text.append(reinterpret_cast<const char*>(chunk), *n);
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

Result<void> create_folders(const fs::path& folder) {
  if (auto made = platform::create_folders(folder, 0700); !made) return fail(made.error().text());
  return ok();
}

// Another process may hold the folder's lock for as long as it likes; the
// caller's step has a deadline of its own, so the lock is tried until then.
Result<UniqueFd> lock_folder(const fs::path& folder, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto lock = platform::try_lock_folder(folder);
    if (!lock) return fail(lock.error().text());
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline) return fail("trust store is locked by another process");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A new temporary file in the store's folder, written, then moved over the
// store durably: the store is the old file or the new one.
Result<void> replace_store(const fs::path& path, const fs::path& folder, int folder_fd,
                           const TrustRecords& records) {
  const std::string text = write_trust_records(records);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string temp_name = fmt::format(".caskline-tofu-{}-{}.tmp",
                                            platform::current_process_id(), nanos < 0 ? 0 : nanos);
  auto written = [&]() -> Result<void, OsError> {
    UniqueFd temp = TRY(platform::create_private_file(folder_fd, temp_name));
    TRY(platform::write_all(temp.get(), std::as_bytes(std::span(text))));
    temp.reset();
    return platform::move_file_over(folder / temp_name, path);
  }();
  if (!written) {
    // When only a flush after the move failed, the name is gone already.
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
                                   std::string_view key, std::string_view fingerprint,
                                   std::chrono::steady_clock::time_point deadline) {
  // A bare file name lives in the current folder; the root or an empty path
  // has no folder to hold a file.
  const bool has_parent = path.has_filename() && path != path.root_path();
  const fs::path folder = !has_parent ? fs::path() : path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  UniqueFd lock;
  if (has_parent && fs::is_directory(folder, ec)) lock = TRY(lock_folder(folder, deadline));

  TrustRecords records = TRY(load_records(path));
  if (auto it = map_of(records, kind).find(std::string(key)); it != map_of(records, kind).end()) {
    return it->second == fingerprint;
  }
  if (!has_parent) return fail("trust store path has no parent");
  if (!lock) {
    // The folder did not exist: create it, then look again under the lock,
    // since another process may have recorded meanwhile.
    TRY(create_folders(folder));
    lock = TRY(lock_folder(folder, deadline));
    records = TRY(load_records(path));
    if (auto it = map_of(records, kind).find(std::string(key)); it != map_of(records, kind).end()) {
      return it->second == fingerprint;
    }
  }
  map_of(records, kind).emplace(std::string(key), std::string(fingerprint));
  TRY(replace_store(path, folder, lock.get(), records));
  return true;
}

}  // namespace tessaryn::caskline
