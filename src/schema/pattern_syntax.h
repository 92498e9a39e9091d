#pragma once

// The syntax of ECMA-262 regular expressions with the "u" flag, checked
// before a pattern reaches PCRE2. PCRE2 understands much that ECMA-262
// refuses ("\\a", "(?P<name>...)", "(?#...)", inline flags, octal escapes,
// a lone "{" or "]"); a contract pattern must mean the same to every peer,
// so those are refused here rather than given a PCRE2 meaning.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::schema {

struct PatternSyntaxFault {
  std::string reason;
  std::size_t offset = 0;  // in bytes of the source
};

// Nothing when `source` (UTF-8) is an ECMA-262 pattern.
std::optional<PatternSyntaxFault> check_ecma_syntax(std::string_view source);

}  // namespace tessaryn::schema
