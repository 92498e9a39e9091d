// libFuzzer target for the tunnel client's trust store, a file any earlier
// run (or anyone able to write it) shaped: the text is read as the store's
// records, and as the store file itself it goes through the check that
// compares or records a host key. A text that is not a store of schema 1 is
// refused with a clean error and left as it was; a recorded fingerprint is
// compared and never replaced; a new one is added to what was there, in the
// store's own written form, and nothing else changes.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/text.h"
#include "caskline/trust_store.h"

namespace {

using namespace tessaryn::caskline;
namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

// A private folder for the run's store, gone when the run ends.
struct StoreFolder {
  StoreFolder() {
    std::string name = (fs::temp_directory_path() / "trust-store-fuzz-XXXXXX").string();
    check(::mkdtemp(name.data()) != nullptr);
    folder = name;
  }
  ~StoreFolder() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  fs::path folder;
};

const fs::path& store_path() {
  static const StoreFolder store;
  static const fs::path path = store.folder / "caskline-tofu-v1.json";
  return path;
}

void write_store(std::string_view text) {
  const int fd = ::open(store_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string read_store() {
  std::ifstream in(store_path(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool same(const TrustRecords& a, const TrustRecords& b) {
  return a.schema_version == b.schema_version && a.ssh_host_keys == b.ssh_host_keys &&
         a.tls_certificates == b.tls_certificates;
}

constexpr std::string_view kKey = "gw1:22";
constexpr std::string_view kFingerprint = "SHA256:abc";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto records = read_trust_records(text);
  if (text.starts_with("\xEF\xBB\xBF") || !tessaryn::text::is_valid_utf8(text)) check(!records);
  if (records) {
    auto again = read_trust_records(write_trust_records(*records));
    check(again.has_value() && same(*again, *records));
  } else {
    check(records.error().find(" at line ") != std::string::npos);
  }

  write_store(text);
  const auto kind = size % 2 == 0 ? TrustRecordKind::kSshHostKeys : TrustRecordKind::kTlsCertificates;
  const auto checked = check_or_record_trust(store_path(), kind, kKey, kFingerprint);
  const std::string after = read_store();
  if (!records) {
    check(!checked && checked.error() == "invalid Caskline trust store: " + records.error());
    check(after == text);
    return 0;
  }
  if (records->schema_version != 1) {
    check(!checked && checked.error() == "unsupported Caskline trust store schema");
    check(after == text);
    return 0;
  }
  check(checked.has_value());
  auto& map = kind == TrustRecordKind::kSshHostKeys ? records->ssh_host_keys : records->tls_certificates;
  if (const auto it = map.find(std::string(kKey)); it != map.end()) {
    check(*checked == (it->second == kFingerprint));
    check(after == text);
    return 0;
  }
  check(*checked);
  map.emplace(kKey, kFingerprint);
  check(after == write_trust_records(*records));
  return 0;
}
