#pragma once

// URI references as schemas use them: resolution of a reference against a
// base (RFC 3986), the split at the fragment, and the decoding of fragments.
// Nothing here touches a network; a URI is only a name.

#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::schema {

// True when the text has a scheme (RFC 3986 "absolute-URI" or a URI with a
// fragment).
bool uri_has_scheme(std::string_view text) noexcept;

// The target of `reference` seen from `base` (RFC 3986 section 5.2), with dot
// segments removed. A base without a scheme is taken as it is.
std::string resolve_uri(std::string_view base, std::string_view reference);

// The URI without its fragment and the fragment without its '#'. A URI
// without '#' has an empty fragment.
struct UriParts {
  std::string_view resource;
  std::string_view fragment;
};
UriParts split_fragment(std::string_view uri) noexcept;

// Percent-decoding of a fragment; nothing when a '%' is not followed by two
// hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tessaryn::schema
