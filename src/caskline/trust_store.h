#pragma once

// The tunnel client's memory of the servers it has met: the first SSH host
// key and the first TLS certificate seen under a key are recorded, and every
// later one is compared with them (trust on first use).

#include <cstdint>
#include <chrono>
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

// TESSARYN_CASKLINE_TRUST_STORE when set and not empty; otherwise
// {ProgramData, else the temporary folder}/Tessaryn/trust/caskline-tofu-v1.json.
std::filesystem::path resolve_trust_store_path();

// True when the recorded fingerprint equals `fingerprint`, or when none was
// recorded and it has just been; false when another one is recorded (which
// is never replaced). Concurrent callers are serialised by an exclusive lock
// on the store's folder, so no recording is lost; the lock is given up at
// `deadline` ("trust store is locked by another process"). Created folders
// are 0700, the file 0600, and a store file that other users can write is
// refused.
Result<bool> check_or_record_trust(
    const std::filesystem::path& path, TrustRecordKind kind, std::string_view key,
    std::string_view fingerprint,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The SSH host key's fingerprint under "{host}:{port}".
inline Result<bool> check_ssh_host_key_trust(const std::filesystem::path& path,
                                             std::string_view trust_key,
                                             std::string_view fingerprint,
                                             std::chrono::steady_clock::time_point deadline) {
  return check_or_record_trust(path, TrustRecordKind::kSshHostKeys, trust_key, fingerprint,
                               deadline);
}

}  // namespace tessaryn::caskline
