#pragma once

// The tunnel client's memory of the servers it has met: the first SSH host
// key and the first TLS certificate seen under a key are recorded, and every
// later one is compared with them (trust on first use).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/record.h"

namespace tessaryn::caskline {

struct TrustRecords {
  std::uint32_t schema_version = 1;
  std::map<std::string, std::string> ssh_host_keys;
  std::map<std::string, std::string> tls_certificates;
};
const json::Record<TrustRecords>& json_record(std::type_identity<TrustRecords>);

enum class TrustRecordKind : std::uint8_t { kSshHostKeys = 0, kTlsCertificates = 1 };

// The JSON reader's error, with its position.
Result<TrustRecords> read_trust_records(std::string_view text);
// The file's writing form: two-space indentation, maps in key order, no
// line break at the end.
std::string write_trust_records(const TrustRecords& records);

// The store file's size limit, read and written: far more pins than one
// account meets, and a bound on what a planted file can make the client read.
inline constexpr std::size_t kTrustStoreSizeLimit = std::size_t{1} << 20;

// TESSARYN_CASKLINE_TRUST_STORE when set and not empty; otherwise
// {ProgramData, else the account's own folder}/Tessaryn/trust/caskline-tofu-v1.json.
// Windows' temporary folder of an account lies in its profile, closed to
// other accounts; the shared one here is any account's to fill first. So
// where no ProgramData is given (a run from a shell), the pins are kept in
// the account's local application data (the launcher's: $XDG_STATE_HOME,
// else ~/.local/state), which outlives a restart as the pins must. Fails
// only where the account has no home folder.
Result<std::filesystem::path> resolve_trust_store_path();

// True when the recorded fingerprint equals `fingerprint`, or when none was
// recorded and it has just been; false when another one is recorded (which
// is never replaced). The store's folder is reached only through folders
// and links of this account or root that no other account may write (a
// sticky folder aside), created 0700 where missing; the file must be a
// regular file (never a link, never opened waiting for a writer) that no
// other account can write, of at most kTrustStoreSizeLimit bytes. Concurrent
// callers are serialised by an exclusive lock on the store's folder, so no
// recording is lost; the lock is given up at `deadline`, the caller's step's
// time limit. Each refusal names the file and its fault, and leaves the
// store as it was: the caller then fails, and no first use starts over.
Result<bool> check_or_record_trust(const std::filesystem::path& path, TrustRecordKind kind,
                                   std::string_view key, std::string_view fingerprint,
                                   std::chrono::steady_clock::time_point deadline);

// The SSH host key's fingerprint under "{host}:{port}".
inline Result<bool> check_ssh_host_key_trust(const std::filesystem::path& path,
                                             std::string_view trust_key,
                                             std::string_view fingerprint,
                                             std::chrono::steady_clock::time_point deadline) {
  return check_or_record_trust(path, TrustRecordKind::kSshHostKeys, trust_key, fingerprint,
                               deadline);
}

}  // namespace tessaryn::caskline
