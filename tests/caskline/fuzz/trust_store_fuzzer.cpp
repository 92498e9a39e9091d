// libFuzzer target for the tunnel client's trust store, a file any earlier
// run (or anyone able to write it) shaped: the text is read as the store's
// records, and as the store file itself it goes through the check that
// compares or records a host key. The reader must agree with a small model
// of the store's rules, built here on the plain document reader, on what it
// accepts and on the records it reads. A text that is not a store of schema 1
// is refused with a clean error and left as it was; a recorded fingerprint is
// compared and never replaced; a new one is added to what was there, in the
// store's own written form, and nothing else changes.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "caskline/trust_store.h"
#include "json/reader.h"
#include "json/value.h"
#include "test_files.h"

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

// The store's rules, apart from the typed record reader: one JSON document
// (white space only after it), either an object of the members
// `schema_version` (required), `ssh_host_keys` and `tls_certificates`, none
// repeated and no other, or an array of them in that order, ending early
// after the version at most. The version is an unsigned 32-bit integer
// (digits only: a sign, fraction or exponent makes a JSON float); the maps
// hold strings, a repeated key keeping its last value.

// The member names of the one top-level object in `document`, in text order
// and with repeats (the document value keeps only the last of a repeated
// name). `document` is well-formed JSON.
std::vector<std::string> top_level_names(std::string_view document) {
  std::vector<std::string> names;
  int depth = 0;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const char c = document[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t start = i;
      for (++i; document[i] != '"'; ++i) {
        if (document[i] == '\\') ++i;
      }
      const std::size_t after = document.find_first_not_of(" \t\r\n", i + 1);
      if (depth == 1 && document[after] == ':') {
        // The name as read, escapes and all.
        auto name = tessaryn::json::parse_json(document.substr(start, i + 1 - start));
        check(name.has_value() && name->if_string() != nullptr);
        names.emplace_back(std::string_view(*name->if_string()));
      }
    }
  }
  return names;
}

std::optional<std::uint32_t> model_version(const tessaryn::json::JsonValue& value) {
  const tessaryn::json::JsonNumber* number = value.if_number();
  if (number == nullptr || !number->is_unsigned() ||
      number->as_u64() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(number->as_u64());
}

std::optional<std::map<std::string, std::string>> model_map(const tessaryn::json::JsonValue& value) {
  const tessaryn::json::JsonObject* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  std::map<std::string, std::string> map;
  for (const tessaryn::json::JsonMember& member : *object) {
    const tessaryn::json::JsonString* text = member.value.if_string();
    if (text == nullptr) return std::nullopt;
    map[std::string(std::string_view(member.name))] = std::string(std::string_view(*text));
  }
  return map;
}

std::optional<TrustRecords> model_read(std::string_view text) {
  auto document = tessaryn::json::parse_json(text);
  if (!document) return std::nullopt;
  // Present members in table order; an absent map stays empty.
  const tessaryn::json::JsonValue* members[3] = {};
  if (const tessaryn::json::JsonObject* object = document->if_object()) {
    const std::vector<std::string> names = top_level_names(text);
    if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) return std::nullopt;
    for (const tessaryn::json::JsonMember& member : *object) {
      const std::string_view name(member.name);
      const int index = name == "schema_version" ? 0 : name == "ssh_host_keys" ? 1
                        : name == "tls_certificates" ? 2 : -1;
      if (index < 0) return std::nullopt;
      members[index] = &member.value;
    }
  } else if (const tessaryn::json::JsonArray* array = document->if_array()) {
    if (array->empty() || array->size() > 3) return std::nullopt;
    for (std::size_t i = 0; i < array->size(); ++i) members[i] = &(*array)[i];
  } else {
    return std::nullopt;
  }
  if (members[0] == nullptr) return std::nullopt;
  TrustRecords records;
  const auto version = model_version(*members[0]);
  if (!version) return std::nullopt;
  records.schema_version = *version;
  for (int i = 1; i < 3; ++i) {
    if (members[i] == nullptr) continue;
    auto map = model_map(*members[i]);
    if (!map) return std::nullopt;
    (i == 1 ? records.ssh_host_keys : records.tls_certificates) = std::move(*map);
  }
  return records;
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
  const auto modelled = model_read(text);
  check(records.has_value() == modelled.has_value());
  if (records) check(same(*records, *modelled));
  if (text.starts_with("\xEF\xBB\xBF") || !tessaryn::text::is_valid_utf8(text)) check(!records);
  if (records) {
    auto again = read_trust_records(write_trust_records(*records));
    check(again.has_value() && same(*again, *records));
  } else {
    check(records.error().find(" at line ") != std::string::npos);
  }

  write_store(text);
  const auto kind = size % 2 == 0 ? TrustRecordKind::kSshHostKeys : TrustRecordKind::kTlsCertificates;
  const auto checked = check_or_record_trust(store_path(), kind, kKey, kFingerprint,
                                             std::chrono::steady_clock::time_point::max());
  const std::string after = tessaryn::testing::read_file(store_path());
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
