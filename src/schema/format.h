#pragma once

// The standard formats of the format vocabulary. A compile either asserts
// them (a text that is not of its format fails) or only annotates them; a
// format this validator does not know is never asserted. Values other than
// texts always pass.

#include <cstdint>
#include <string_view>

namespace tessaryn::schema {

enum class Format : std::uint8_t {
  kUnknown,
  kDateTime,
  kDate,
  kTime,
  kDuration,
  kEmail,
  kIdnEmail,
  kHostname,
  kIdnHostname,
  kIpv4,
  kIpv6,
  kUri,
  kUriReference,
  kIri,
  kIriReference,
  kUriTemplate,
  kUuid,
  kJsonPointer,
  kRelativeJsonPointer,
  kRegex,
};

Format format_from_name(std::string_view name) noexcept;

// Whether the text is of the format; always true for kUnknown.
bool text_has_format(Format format, std::string_view text);

}  // namespace tessaryn::schema
