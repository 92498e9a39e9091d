// libFuzzer target for the readers: any input must be read or refused without
// a crash, a leak or undefined behaviour, and what is read must survive a
// round trip through the writers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/canonical.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace {

// The members cover text, a narrow integer, an optional list and a raw JSON value, so one record
// drives several conversion paths.
struct Sample {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::vector<std::int32_t>> values;
  tessaryn::json::JsonValue extra;
};
const tessaryn::json::Record<Sample>& json_record(std::type_identity<Sample>) {
  // Built once on first use; callers get a reference that stays valid for the rest of the process.
  static const auto record =
      tessaryn::json::record<Sample>("Sample", tessaryn::json::required("name", &Sample::name),
                                     tessaryn::json::required("port", &Sample::port),
                                     tessaryn::json::optional("values", &Sample::values),
                                     tessaryn::json::defaulted("extra", &Sample::extra));
  return record;
}

// Aborts so that libFuzzer records the input as a crash. Unlike assert, it still works when NDEBUG
// is defined.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryn::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = parse_strict_json(text);
  auto secret = parse_strict_secret_json(text);
  auto document = parse_json(text);
  // The two strict readers must agree on every input. The document reader is only held to accept
  // whatever they accept, since it also takes repeated member names.
  check(strict.has_value() == secret.has_value());
  if (strict) {
    check(document.has_value());
    check(*strict == *secret);
    check(*strict == *document);
    const std::string compact = to_compact_json(*strict);
    auto again = parse_strict_json(compact);
    check(again.has_value() && *again == *strict);
    // Writing must be a fixed point: reading the compact text and writing it again gives the same
    // bytes.
    check(to_compact_json(*again) == compact);
    auto indented = parse_strict_json(to_indented_json(*strict));
    check(indented.has_value() && *indented == *strict);
    (void)canonical_json(*strict);
    // Comes last because it consumes the secret value, which the comparison above still needs.
    drop_zeroized_json_value(std::move(*secret));
  }
  // Starts from the raw bytes, independently of the strict result, and compares only name and port
  // after the round trip.
  auto sample = read_bytes<Sample>(text);
  if (sample) {
    auto back = read_bytes<Sample>(write_compact(*sample));
    check(back.has_value() && back->name == sample->name && back->port == sample->port);
  }
  // Also reads the record from an already parsed value, including documents that only the lenient
  // reader accepts; either outcome is fine as long as nothing crashes.
  if (document) (void)read<Sample>(*document);
  return 0;
}
