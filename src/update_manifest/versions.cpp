/*
 * Parses the two text forms that manifests use, three-part versions and UTC timestamps, and
 * refuses other spellings. A version is split at its dots and each part goes through
 * parse_version_part; a timestamp is narrowed by shape before the general RFC 3339 parser sees it.
 */
#include "update_manifest/versions.h"

#include <array>
#include <limits>

namespace tessaryn::update_manifest {

namespace {

constexpr const char* kVersionInvalid = "product version is invalid";

Result<std::uint32_t> parse_version_part(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part.front() == '0')) return fail(kVersionInvalid);
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return fail(kVersionInvalid);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the part is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail(kVersionInvalid);
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<ProductVersion> parse_product_version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == parts.size()) return fail(kVersionInvalid);
    parts[count++] = TRY(parse_version_part(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return fail(kVersionInvalid);
  return ProductVersion{parts[0], parts[1], parts[2]};
}

Result<DateTime> parse_update_timestamp(std::string_view text) {
  constexpr const char* kInvalid = "update timestamp is invalid";
  // Twenty characters ending in Z leave no room for fractions or offsets and put the seconds at
  // index 17.
  if (text.size() != 20 || text.back() != 'Z') return fail(kInvalid);
  // The release signer writes whole seconds of ordinary minutes; a leap
  // second would compare past the next minute's start.
  if (text.substr(17, 2) == "60") return fail(kInvalid);
  auto parsed = parse_rfc3339(text);
  if (!parsed) return fail(kInvalid);
  return *parsed;
}

}  // namespace tessaryn::update_manifest
