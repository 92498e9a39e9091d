// A recursive-descent reader of the ECMA-262 pattern grammar (the "u" flag's
// strict form, without the web-compatibility extensions), which answers only
// whether the source belongs to it.

#include "schema/pattern_syntax.h"

#include <set>
#include <utility>

namespace tessaryn::schema {
namespace {

// Reads a pattern in two passes over one cursor. The first counts the capturing groups and
// collects their names, so that the second can judge a back reference wherever it stands. The
// second descends from disjunction through alternative and term to atoms, classes and escapes,
// each method leaving the cursor just past what it read. Nothing is built from the pattern: the
// first fault recorded ends the reading and is returned with its byte offset.
constexpr std::string_view kSyntaxCharacters = "^$\\.*+?()[]{}|";

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Requires a character that is_hex accepts; anything else would fall into the last branch and give
// a meaningless number.
int hex_value(char c) noexcept {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Each byte from 0x80 up counts as a name character, so non-ASCII names are read byte by byte
// without decoding.
bool is_name_start(char c) noexcept {
  return is_ascii_letter(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_part(char c) noexcept { return is_name_start(c) || is_digit(c); }

// What a class atom stands for: one code point, or a set ("\\d", "\\p{L}").
constexpr long kSet = -1;

class Reader {
 public:
  explicit Reader(std::string_view source) : s_(source) {}

  std::optional<PatternSyntaxFault> run() {
    // Must come first, as atom_escape relies on the complete count and name set. A naming fault
    // therefore wins over an earlier fault of another kind: "*(?<1>a)" reports offset 4, not 0.
    if (!count_groups()) return fault_;
    pos_ = 0;
    if (!disjunction()) return fault_;
    if (pos_ < s_.size()) {  // only a ")" stops the top-level disjunction early
      error("unmatched )");
      return fault_;
    }
    return std::nullopt;
  }

 private:
  // Keeps only the first fault, with the cursor as its offset, so callers that want another offset
  // move pos_ before calling. The constant false lets a bool method fail with "return error(...)".
  bool error(std::string reason) {
    if (!fault_) fault_ = PatternSyntaxFault{std::move(reason), pos_};
    return false;
  }
  bool at_end() const noexcept { return pos_ >= s_.size(); }
  // The end reads as '\0', which a NUL byte in the source also gives, so at_end is what tells the
  // two apart.
  char peek(std::size_t ahead = 0) const noexcept {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool starts(std::string_view prefix) const noexcept {
    return s_.substr(pos_).starts_with(prefix);
  }

  // Back references may point forwards, so the groups are counted (and the
  // names gathered) before the real reading.
  bool count_groups() {
    bool in_class = false;
    for (pos_ = 0; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (c == '\\') {
        // Skips the escaped character, so that "\\(" opens no group and "\\]" closes no class.
        ++pos_;
      } else if (in_class) {
        in_class = c != ']';
      } else if (c == '[') {
        in_class = true;
      } else if (c == '(') {
        if (peek(1) != '?') {
          // A "(" inside a class never gets here: "[(](a)" has one group.
          ++groups_;
        } else if (peek(2) == '<' && peek(3) != '=' && peek(3) != '!') {
          ++groups_;
          pos_ += 3;
          const std::size_t start = pos_;
          std::string name = group_name();
          if (name.empty()) return false;
          if (!names_.insert(name).second) {
            pos_ = start;
            return error("duplicate group name \"" + name + "\"");
          }
          // group_name stopped after the ">"; one step back lets the loop's own increment land on
          // the character that follows.
          --pos_;  // at the ">"
        }
      }
    }
    return true;
  }

  // A name up to its ">" (consumed); empty after an error.
  std::string group_name() {
    const std::size_t start = pos_;
    if (at_end() || !is_name_start(peek())) {
      error("malformed group name");
      return {};
    }
    while (!at_end() && is_name_part(peek())) ++pos_;
    // A name cut off by the end of the source fails here too, since peek then gives '\0'.
    if (peek() != '>') {
      error("malformed group name");
      return {};
    }
    std::string name(s_.substr(start, pos_ - start));
    ++pos_;
    return name;
  }

  bool disjunction() {
    if (!alternative()) return false;
    while (peek() == '|' && !at_end()) {
      ++pos_;
      if (!alternative()) return false;
    }
    return true;
  }

  bool alternative() {
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (!term()) return false;
    }
    return true;
  }

  bool close_group() {
    // disjunction stops only at a ")" or at the end, so a failure here means that the source ran
    // out.
    if (peek() != ')' || at_end()) return error("missing )");
    ++pos_;
    return true;
  }

  // Assertions take no quantifier: a following one has nothing to repeat.
  bool unquantified() {
    const char c = peek();
    if (!at_end() && (c == '*' || c == '+' || c == '?' || c == '{'))
      return error("nothing to repeat");
    return true;
  }

  bool term() {
    const char c = peek();
    if (c == '^' || c == '$') {
      ++pos_;
      return unquantified();
    }
    if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
      pos_ += 2;
      return unquantified();
    }
    // Has to precede atom, where group would take "(?=" for an unknown kind and "(?<=" for a
    // malformed name.
    if (starts("(?=") || starts("(?!") || starts("(?<=") || starts("(?<!")) {
      pos_ += peek(2) == '<' ? 4 : 3;
      if (!disjunction() || !close_group()) return false;
      return unquantified();
    }
    if (!atom()) return false;
    return quantifier();
  }

  bool atom() {
    const char c = peek();
    switch (c) {
      case '.':
        ++pos_;
        return true;
      case '(':
        return group();
      case '[':
        return character_class();
      case '\\':
        ++pos_;
        return atom_escape();
      case '*':
      case '+':
      case '?':
        return error("nothing to repeat");
      case '{':
        return error("lone {");
      case '}':
        return error("lone }");
      case ']':
        return error("lone ]");
      default:
        // Reads a whole UTF-8 sequence, so the cursor never rests inside a character; the value is
        // not needed here.
        next_code_point();
        return true;
    }
  }

  bool group() {
    ++pos_;
    if (peek() == '?') {
      if (peek(1) == ':') {
        pos_ += 2;
      } else if (peek(1) == '<') {
        pos_ += 2;
        // The first pass already checked the name and its uniqueness; reading it again only moves
        // the cursor past the ">".
        if (group_name().empty()) return false;
      } else {
        ++pos_;
        return error("(? followed by a group kind ECMA-262 does not have");
      }
    }
    return disjunction() && close_group();
  }

  // A decimal of at most 18 digits counted exactly, longer ones as "huge".
  std::optional<unsigned long long> decimal() {
    if (!is_digit(peek()) || at_end()) return std::nullopt;
    unsigned long long value = 0;
    bool huge = false;
    while (!at_end() && is_digit(peek())) {
      // Once the value passes this bound further digits are consumed but no longer added, which
      // keeps the multiplication from overflowing.
      if (value > 100'000'000'000'000'000ULL) huge = true;
      value = huge ? value : value * 10 + static_cast<unsigned>(peek() - '0');
      ++pos_;
    }
    return value;
  }

  bool quantifier() {
    const char c = peek();
    if (at_end()) return true;
    if (c == '*' || c == '+' || c == '?') {
      ++pos_;
    } else if (c == '{') {
      ++pos_;
      const auto low = decimal();
      if (!low) return error("incomplete quantifier");
      // Three forms end up here: "{2}" keeps high equal to low, "{2,}" clears high for no upper
      // bound, and "{2,5}" reads its own. "{,5}" has already failed for want of a low number.
      auto high = low;
      if (peek() == ',') {
        ++pos_;
        high = is_digit(peek()) ? decimal() : std::nullopt;
        if (!high && peek() != '}') return error("incomplete quantifier");
      }
      if (peek() != '}' || at_end()) return error("incomplete quantifier");
      ++pos_;
      if (high && *high < *low) return error("numbers out of order in {} quantifier");
    } else {
      return true;
    }
    if (peek() == '?' && !at_end()) ++pos_;
    return unquantified();
  }

  bool atom_escape() {
    if (at_end()) return error("\\ at end of pattern");
    const char c = peek();
    if (c >= '1' && c <= '9') {
      const std::size_t start = pos_;
      const auto n = decimal();
      // Forward references pass because groups_ is already final: "\\1(a)" is accepted, "\\2(a)"
      // is refused.
      if (*n > groups_) {
        pos_ = start;
        return error("back reference to a group that does not exist");
      }
      return true;
    }
    if (c == 'k') {
      ++pos_;
      if (peek() != '<') return error("\\k without a group name");
      ++pos_;
      const std::size_t start = pos_;
      const std::string name = group_name();
      if (name.empty()) return false;
      if (!names_.contains(name)) {
        pos_ = start;
        return error("\\k names no group");
      }
      return true;
    }
    character_set_or_escape(false);
    // The returned value cannot tell a set from a fault, as both are kSet, so fault_ decides.
    return !fault_;
  }

  // After a backslash: a set escape answers kSet, a character escape its
  // code point; a fault answers kSet with fault_ set.
  long character_set_or_escape(bool in_class) {
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
        return kSet;
      case 'p':
      case 'P': {
        if (peek() != '{') return fail_set("malformed Unicode property escape");
        ++pos_;
        const std::size_t start = pos_;
        // Only the spelling is checked; whether the property exists is left to the later PCRE2
        // compilation.
        while (!at_end() && (is_ascii_letter(peek()) || is_digit(peek()) || peek() == '_' ||
                             peek() == '=')) {
          ++pos_;
        }
        if (pos_ == start || peek() != '}' || at_end())
          return fail_set("malformed Unicode property escape");
        ++pos_;
        return kSet;
      }
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'v':
        return '\v';
      case 'c':
        if (!is_ascii_letter(peek()) || at_end()) return fail_set("\\c without a letter");
        // Upper and lower case give the same control character: 'J' is 74 and 'j' is 106, and both
        // leave 10, the line feed.
        return static_cast<unsigned char>(s_[pos_++]) % 32;
      case '0':
        if (is_digit(peek()) && !at_end()) return fail_set("octal escapes are not ECMA-262");
        return 0;
      case 'x':
        if (!is_hex(peek()) || !is_hex(peek(1)) || pos_ + 1 >= s_.size())
          return fail_set("malformed \\x escape");
        pos_ += 2;
        return hex_value(s_[pos_ - 2]) * 16 + hex_value(s_[pos_ - 1]);
      case 'u':
        return unicode_escape();
      case 'b':
        // Backspace inside a class only; outside one, term has already taken "\\b" as a word
        // boundary.
        if (in_class) return '\b';
        break;
      case '-':
        if (in_class) return '-';
        break;
      case '/':
        return '/';
      default:
        if (c != '\0' && kSyntaxCharacters.find(c) != std::string_view::npos)
          return static_cast<unsigned char>(c);
        break;
    }
    // Steps back onto the escaped character so that the fault's offset points at it.
    --pos_;
    return fail_set(std::string("\\") + c + " is not an ECMA-262 escape");
  }

  long fail_set(std::string reason) {
    error(std::move(reason));
    return kSet;
  }

  // "\\uHHHH" (a surrogate pair of two joins into one code point) or "\\u{H...}".
  long unicode_escape() {
    if (peek() == '{') {
      ++pos_;
      long value = 0;
      const std::size_t start = pos_;
      while (!at_end() && is_hex(peek())) {
        value = value * 16 + hex_value(peek());
        // Tested at each digit, so value stays small however many digits follow.
        if (value > 0x10FFFF) return fail_set("\\u{} beyond U+10FFFF");
        ++pos_;
      }
      if (pos_ == start || peek() != '}' || at_end()) return fail_set("malformed \\u escape");
      ++pos_;
      return value;
    }
    // Reads four hex digits, or answers -1 and leaves the cursor where it was.
    auto four = [&]() -> long {
      if (pos_ + 4 > s_.size()) return -1;
      long v = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        if (!is_hex(s_[pos_ + k])) return -1;
        v = v * 16 + hex_value(s_[pos_ + k]);
      }
      pos_ += 4;
      return v;
    };
    const long high = four();
    if (high < 0) return fail_set("malformed \\u escape");
    if (high >= 0xD800 && high <= 0xDBFF && starts("\\u")) {
      const std::size_t keep = pos_;
      pos_ += 2;
      const long low = four();
      if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
      // The second escape is no low surrogate, so it is left to be read as an atom of its own and
      // the high one stands alone.
      pos_ = keep;
    }
    return high;
  }

  long next_code_point() {
    const auto lead = static_cast<unsigned char>(s_[pos_++]);
    if (lead < 0x80) return lead;
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three further
    // bytes. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    long value = lead & (0x3F >> extra);
    for (int k = 0; k < extra && !at_end(); ++k)
      value = (value << 6) | (static_cast<unsigned char>(s_[pos_++]) & 0x3F);
    return value;
  }

  long class_atom() {
    if (peek() == '\\') {
      ++pos_;
      if (at_end()) return fail_set("\\ at end of pattern");
      return character_set_or_escape(true);
    }
    return next_code_point();
  }

  bool character_class() {
    ++pos_;
    if (peek() == '^') ++pos_;
    while (true) {
      if (at_end()) return error("missing terminating ] for character class");
      // Tested before any atom is read, so "[]" and "[^]" are complete, empty classes.
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      const std::size_t start = pos_;
      const long low = class_atom();
      if (fault_) return false;
      // A "-" just before the "]" is a literal, left for the next round to read; "[a-]" holds two
      // characters.
      if (peek() != '-' || pos_ + 1 >= s_.size() || s_[pos_ + 1] == ']') continue;
      ++pos_;
      const long high = class_atom();
      if (fault_) return false;
      if (low == kSet || high == kSet) {
        // Moves the reported offset back to the start of the range.
        pos_ = start;
        return error("a class escape cannot bound a range");
      }
      // Bounds compare as code points, which is why escapes return their value and surrogate pairs
      // are joined. "[z-a]" fails, "[a-a]" passes.
      if (high < low) {
        pos_ = start;
        return error("range out of order in character class");
      }
    }
  }

  // A view only: the source must outlive the Reader.
  std::string_view s_;
  std::size_t pos_ = 0;
  unsigned long long groups_ = 0;
  std::set<std::string, std::less<>> names_;
  std::optional<PatternSyntaxFault> fault_;
};

}  // namespace

// The fault owns its text, so the result stays valid after the Reader and the source are gone.
std::optional<PatternSyntaxFault> check_ecma_syntax(std::string_view source) {
  return Reader(source).run();
}

}  // namespace tessaryn::schema
