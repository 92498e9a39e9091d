#pragma once

// The byte-level JSON tokenizer under every reader: the strict value readers
// and the typed record reader's bytes path walk the same cursor, so white
// space, texts, numbers and the nesting budget follow one set of rules.
// Internal to src/json and its close users.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"
#include "json/value.h"

namespace tessaryn::json::detail {

// How a byte inside a text is handled: copied, ending the run (quotation
// mark, backslash, control character), or starting a multi-byte sequence.
inline constexpr std::uint8_t kPlain = 0;
inline constexpr std::uint8_t kStop = 1;
inline constexpr std::uint8_t kMultiByte = 2;
inline constexpr auto kStringByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kStop;
  table['"'] = kStop;
  table['\\'] = kStop;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kMultiByte;
  return table;
}();

// A failure inside the reader: its message and the offset it concerns.
struct ReadError {
  std::string message;
  std::size_t offset = 0;
};

template <class T>
using ReadResult = Result<T, ReadError>;

// 127 nested arrays and objects are accepted, the 128th opening fails.
inline constexpr int kNestingBudget = 128;

class Cursor {
 public:
  explicit Cursor(std::string_view text) noexcept : text_(text) {}

  std::string_view text() const noexcept { return text_; }
  std::size_t offset() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  char peek() const noexcept { return text_[pos_]; }
  void advance(std::size_t n = 1) noexcept { pos_ += n; }

  void skip_whitespace() noexcept {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  // Skips white space and tells whether a byte follows.
  bool skip_to_token() noexcept {
    skip_whitespace();
    return pos_ < text_.size();
  }

  static std::unexpected<ReadError> fail_at(std::string_view message, std::size_t offset) {
    return std::unexpected(ReadError{std::string(message), offset});
  }
  std::unexpected<ReadError> fail(std::string_view message) const { return fail_at(message, pos_); }

  // Line (from 1) and column of an offset: the column counts the bytes of the
  // line up to and including the offending one (0 at the very start).
  std::pair<std::size_t, std::size_t> line_column(std::size_t offset) const noexcept;

  // Nesting: take one level when opening an array or object, give it back
  // when it closes (or fails).
  ReadResult<void> enter() {
    if (--budget_ <= 0) {
      ++budget_;
      return fail("recursion limit exceeded");
    }
    return {};
  }
  void leave() noexcept { ++budget_; }

  // Reads the literal `word` (true, false, null) at the cursor.
  ReadResult<void> expect_literal(std::string_view word);

  // At an opening quotation mark: appends the unescaped text to `out` and
  // moves past the closing one. Texts must be valid UTF-8; lone surrogate
  // escapes fail.
  template <class Out>
  ReadResult<void> read_string(Out& out);

  // At an opening quotation mark: the unescaped text, a view of the input
  // when it holds no escape, else of `scratch`.
  ReadResult<std::string_view> read_string_view(std::string& scratch);

  // At '-' or a digit: the number with its kind.
  ReadResult<JsonNumber> read_number();

 private:
  ReadResult<std::uint32_t> read_hex4();
  template <class Out>
  ReadResult<void> read_escape(Out& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int budget_ = kNestingBudget;
};

template <class Out>
ReadResult<void> Cursor::read_string(Out& out) {
  ++pos_;  // the opening quotation mark
  for (;;) {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      const std::uint8_t byte_class = kStringByteClass[c];
      if (byte_class == kPlain) {
        ++pos_;
        continue;
      }
      if (byte_class == kStop) break;
      const std::size_t length = text::utf8_sequence_length(text_.substr(pos_));
      if (length == 0) return fail("invalid UTF-8 in string");
      pos_ += length;
    }
    if (pos_ > start) out.append(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) return fail("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    TRY(read_escape(out));
  }
}

template <class Out>
ReadResult<void> Cursor::read_escape(Out& out) {
  ++pos_;  // the backslash
  if (pos_ >= text_.size()) return fail("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return {};
    case '\\':
      out.push_back('\\');
      return {};
    case '/':
      out.push_back('/');
      return {};
    case 'b':
      out.push_back('\b');
      return {};
    case 'f':
      out.push_back('\f');
      return {};
    case 'n':
      out.push_back('\n');
      return {};
    case 'r':
      out.push_back('\r');
      return {};
    case 't':
      out.push_back('\t');
      return {};
    case 'u':
      break;
    default:
      return fail_at("invalid escape", pos_ - 1);
  }
  std::uint32_t unit = TRY(read_hex4());
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
    pos_ += 2;
    const std::uint32_t low = TRY(read_hex4());
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(out, unit);
  return {};
}

// Describes the bytes of a token for messages.
inline bool is_json_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace tessaryn::json::detail
