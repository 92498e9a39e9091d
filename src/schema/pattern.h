#pragma once

// ECMA-262 regular expressions of "pattern", "patternProperties" and the
// "regex" format, run by PCRE2. The dialect: UTF-8 with classes and
// quantifiers counting code points, "$" only at the very end of the text
// (so "^con_[a-z]+$" refuses a trailing line feed), "\uHHHH" escapes, "\s"
// with the Unicode spaces, "." stopping at every line terminator, and an
// unanchored search. Every match runs under match and depth limits; a text
// that reaches a limit gets no verdict, and the validator fails it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaryn::schema {

class Pattern {
 public:
  // Errors: "pattern \"<source>\" does not compile: <reason> at offset N",
  // for syntax ECMA-262 refuses (checked before PCRE2 sees it, so no PCRE2
  // extension slips through) and for a lookbehind of variable length, which
  // is ECMA-262 but beyond PCRE2.
  static Result<std::shared_ptr<const Pattern>> compile(std::string_view source);
  // Whether the source is an ECMA-262 expression (the "regex" format),
  // including those PCRE2 cannot run.
  static bool compiles(std::string_view source);

  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the expression matches somewhere in the text; nothing when the
  // engine gave up (a limit, an invalid UTF-8 text).
  std::optional<bool> search(std::string_view text) const;

  const std::string& source() const noexcept { return source_; }

 private:
  struct Code;
  Pattern(std::string source, Code* code) noexcept;

  std::string source_;
  Code* code_;
};

}  // namespace tessaryn::schema
