#include "schema/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "schema/pattern_syntax.h"

namespace tessaryn::schema {
namespace {

// Generous for any expression a contract holds, small enough that a hostile
// text cannot pin a thread on a backtracking pattern.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::size_t kJitStackMax = 1024 * 1024;

constexpr std::uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_NEVER_BACKSLASH_C |
    PCRE2_ALLOW_EMPTY_CLASS;

// Matching state is per thread: compiled expressions are shared read-only.
struct MatchState {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);

  MatchState() {
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~MatchState() {
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  MatchState(const MatchState&) = delete;
  MatchState& operator=(const MatchState&) = delete;
};

MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

// ECMA-262 names Unicode properties by their long names ("\\p{Letter}",
// "\\p{gc=Lu}", "\\p{Script=Greek}"); PCRE2 knows the short ones.
constexpr std::pair<std::string_view, std::string_view> kCategoryNames[] = {
    {"Letter", "L"},
    {"Cased_Letter", "L&"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
    {"Surrogate", "Cs"},
    {"Private_Use", "Co"},
    {"Unassigned", "Cn"}};

// The code unit of "\\uHHHH" at `at`, or nothing.
std::optional<unsigned> utf16_escape(std::string_view source, std::size_t at) {
  if (at + 6 > source.size() || source[at] != '\\' || source[at + 1] != 'u') return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char h = source[i];
    const int digit = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// ECMA-262 white space and line terminators, the members of "\\s". PCRE2's
// own space properties differ: they hold NEL and U+180E and lack U+FEFF.
constexpr std::string_view kSpaceMembers = "\\t\\n\\u000b\\f\\r\\u2028\\u2029\\ufeff\\p{Zs}";

// Rewrites the ECMA-262 forms PCRE2 spells or reads differently: long Unicode
// property names; a character above U+FFFF written as a surrogate pair of
// "\\u" escapes (PCRE2 refuses lone surrogates in UTF mode); "\\s" and "\\S",
// which in ECMA-262 know the Unicode spaces; "\\v", the vertical tab alone;
// and "." outside a class, which stops at every line terminator (PCRE2's
// stops at the line feed only).
std::string pcre2_dialect(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c != '\\' || i + 1 >= source.size()) {
      if (in_class) {
        in_class = c != ']';
      } else if (c == '[') {
        in_class = true;
        out.push_back(c);
        // A "]" right after the opening (or its "^") ends an empty class.
        if (i + 1 < source.size() && source[i + 1] == '^') out.push_back(source[++i]);
        if (i + 1 < source.size() && source[i + 1] == ']') {
          out.push_back(source[++i]);
          in_class = false;
        }
        continue;
      } else if (c == '.') {
        out.append("[^\\n\\r\\u2028\\u2029]");
        continue;
      }
      out.push_back(c);
      continue;
    }
    const char e = source[i + 1];
    if (e == 'v') {  // PCRE2's "\\v" is every vertical space
      out.append("\\u000b");
      ++i;
      continue;
    }
    if (e == 's' || e == 'S') {
      if (!in_class) {
        out.append(e == 's' ? "[" : "[^").append(kSpaceMembers).push_back(']');
      } else if (e == 's') {
        out.append(kSpaceMembers);
      } else {
        // Inside a class only a property's complement can stand: the closest
        // one lets U+FEFF through and keeps NEL and U+180E out.
        out.append("\\P{Xsp}");
      }
      ++i;
      continue;
    }
    if (const auto high = utf16_escape(source, i); high && *high >= 0xD800 && *high <= 0xDBFF) {
      if (const auto low = utf16_escape(source, i + 6); low && *low >= 0xDC00 && *low <= 0xDFFF) {
        const unsigned code_point = 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
        out.append(fmt::format("\\u{{{:X}}}", code_point));
        i += 11;
        continue;
      }
    }
    const auto close = source.find('}', i + 2);
    if ((e == 'p' || e == 'P') && i + 2 < source.size() && source[i + 2] == '{' &&
        close != std::string_view::npos) {
      std::string_view name = source.substr(i + 3, close - i - 3);
      if (const auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(eq + 1);
      for (const auto& [long_name, short_name] : kCategoryNames) {
        if (name == long_name) {
          name = short_name;
          break;
        }
      }
      out.push_back('\\');
      out.push_back(e);
      out.push_back('{');
      out.append(name);
      out.push_back('}');
      i = close;
      continue;
    }
    out.push_back(c);
    out.push_back(e);
    ++i;
  }
  return out;
}

}  // namespace

namespace {

// An anchored pattern made only of ASCII characters and classes of them,
// each repeated a fixed or bounded number of times ("^con_[A-Za-z0-9_-]{22}$",
// the form of most contract patterns), runs without an engine. Greedy
// matching decides it exactly when every run of varying length is the last
// one or is followed by a run that needs a character it cannot take.
struct Run {
  std::array<bool, 256> set{};  // bytes; those of UTF-8 sequences never belong
  std::uint32_t min = 1;
  std::uint32_t max = 1;
  std::string literal;  // instead of the set: a fixed text ("con_")
};

constexpr std::string_view kSpecial = "^$\\.*+?()[]{}|";

std::optional<std::vector<Run>> simple_runs(std::string_view source) {
  if (source.size() < 2 || source.front() != '^') return std::nullopt;
  std::vector<Run> runs;
  std::size_t i = 1;
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  auto escaped_literal = [&](char c) {
    return ascii(c) && !std::isalnum(static_cast<unsigned char>(c));
  };
  auto number = [&](std::uint32_t& out) {
    const std::size_t start = i;
    out = 0;
    while (i < source.size() && source[i] >= '0' && source[i] <= '9' && i - start < 6)
      out = out * 10 + static_cast<std::uint32_t>(source[i++] - '0');
    return i > start && (i >= source.size() || source[i] < '0' || source[i] > '9');
  };
  while (i < source.size()) {
    const char c = source[i];
    if (c == '$') {
      if (i + 1 != source.size()) return std::nullopt;
      break;
    }
    Run run;
    if (c == '[') {
      ++i;
      if (i < source.size() && (source[i] == '^' || source[i] == ']')) return std::nullopt;
      while (i < source.size() && source[i] != ']') {
        char low = source[i];
        if (low == '\\') {
          if (++i >= source.size() || !escaped_literal(source[i])) return std::nullopt;
          low = source[i];
        } else if (!ascii(low) || low == '[') {
          return std::nullopt;
        }
        ++i;
        char high = low;
        if (i + 1 < source.size() && source[i] == '-' && source[i + 1] != ']') {
          high = source[i + 1];
          if (!ascii(high) || high == '\\' || high == '[' || high < low) return std::nullopt;
          i += 2;
        }
        for (int b = low; b <= high; ++b) run.set[static_cast<std::size_t>(b)] = true;
      }
      if (i >= source.size()) return std::nullopt;
      ++i;
    } else if (c == '\\') {
      if (++i >= source.size()) return std::nullopt;
      if (source[i] == 'd') {
        for (int b = '0'; b <= '9'; ++b) run.set[static_cast<std::size_t>(b)] = true;
      } else if (escaped_literal(source[i])) {
        run.set[static_cast<unsigned char>(source[i])] = true;
      } else {
        return std::nullopt;
      }
      ++i;
    } else if (ascii(c) && kSpecial.find(c) == std::string_view::npos) {
      run.set[static_cast<unsigned char>(c)] = true;
      ++i;
    } else {
      return std::nullopt;
    }
    if (i < source.size()) {
      const char q = source[i];
      if (q == '*' || q == '+' || q == '?') {
        run.min = q == '+' ? 1 : 0;
        run.max = q == '?' ? 1 : UINT32_MAX;
        ++i;
      } else if (q == '{') {
        ++i;
        if (!number(run.min)) return std::nullopt;
        run.max = run.min;
        if (i < source.size() && source[i] == ',') {
          ++i;
          run.max = UINT32_MAX;
          if (i < source.size() && source[i] != '}' && !number(run.max)) return std::nullopt;
        }
        if (i >= source.size() || source[i] != '}' || run.max < run.min) return std::nullopt;
        ++i;
      }
      if (i < source.size() && (source[i] == '?' || source[i] == '*' || source[i] == '+' ||
                                source[i] == '{'))
        return std::nullopt;
    }
    runs.push_back(run);
  }
  if (i >= source.size()) return std::nullopt;  // no final "$": an unanchored end
  for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
    if (runs[r].min == runs[r].max) continue;
    if (runs[r + 1].min == 0) return std::nullopt;
    for (std::size_t b = 0; b < 256; ++b) {
      if (runs[r].set[b] && runs[r + 1].set[b]) return std::nullopt;
    }
  }
  // Runs of exactly one given character join into literal texts.
  std::vector<Run> joined;
  for (Run& run : runs) {
    const auto members = std::count(run.set.begin(), run.set.end(), true);
    if (members == 1 && run.min == 1 && run.max == 1) {
      const char c = static_cast<char>(std::find(run.set.begin(), run.set.end(), true) - run.set.begin());
      if (joined.empty() || joined.back().literal.empty()) joined.emplace_back();
      joined.back().literal.push_back(c);
      continue;
    }
    joined.push_back(std::move(run));
  }
  runs = std::move(joined);
  return runs;
}

bool match_runs(const std::vector<Run>& runs, std::string_view text) noexcept {
  std::size_t at = 0;
  for (const Run& run : runs) {
    if (!run.literal.empty()) {
      if (text.substr(at, run.literal.size()) != run.literal) return false;
      at += run.literal.size();
      continue;
    }
    if (text.size() - at < run.min) return false;
    for (const std::size_t end = at + run.min; at < end; ++at) {
      if (!run.set[static_cast<unsigned char>(text[at])]) return false;
    }
    const std::size_t room = std::min<std::size_t>(run.max - run.min, text.size() - at);
    for (const std::size_t end = at + room; at < end; ++at) {
      if (!run.set[static_cast<unsigned char>(text[at])]) break;
    }
  }
  return at == text.size();
}

}  // namespace

struct Pattern::Code {
  pcre2_code* code;
  std::optional<std::vector<Run>> runs;
};

Pattern::Pattern(std::string source, Code* code) noexcept
    : source_(std::move(source)), code_(code) {}

Pattern::~Pattern() {
  pcre2_code_free(code_->code);
  delete code_;
}

namespace {

// Why a source did not compile; `ecma262` when the source is ECMA-262 that
// PCRE2 cannot run (a lookbehind of variable length).
struct CompileFailure {
  std::string message;
  bool ecma262 = false;
};

std::expected<pcre2_code*, CompileFailure> compile_code(std::string_view source) {
  if (const auto fault = check_ecma_syntax(source)) {
    return std::unexpected(
        CompileFailure{fmt::format("pattern \"{}\" does not compile: {} at offset {}", source,
                                   fault->reason, fault->offset)});
  }
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr)
    return std::unexpected(CompileFailure{"failed to allocate a pattern compile context"});
  pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
  int error = 0;
  PCRE2_SIZE offset = 0;
  const std::string dialect = pcre2_dialect(source);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(dialect.data()), dialect.size(),
                                   kCompileOptions, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    if (error == PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH) {
      return std::unexpected(CompileFailure{
          fmt::format("pattern \"{}\" does not compile: a lookbehind of variable length is "
                      "ECMA-262 but beyond PCRE2, which runs this validator's patterns, at "
                      "offset {}",
                      source, offset),
          true});
    }
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(
        CompileFailure{fmt::format("pattern \"{}\" does not compile: {} at offset {}", source,
                                   reinterpret_cast<const char*>(message), offset)});
  }
  return code;
}

}  // namespace

Result<std::shared_ptr<const Pattern>> Pattern::compile(std::string_view source) {
  auto compiled = compile_code(source);
  if (!compiled) return fail(std::move(compiled.error().message));
  pcre2_code* code = *compiled;
  // Without JIT support the interpreter runs the same expression, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::shared_ptr<const Pattern>(
      new Pattern(std::string(source), new Code{code, simple_runs(source)}));
}

bool Pattern::compiles(std::string_view source) {
  auto code = compile_code(source);
  if (!code) return code.error().ecma262;
  pcre2_code_free(*code);
  return true;
}

std::optional<bool> Pattern::search(std::string_view text) const {
  if (code_->runs) return match_runs(*code_->runs, text);
  MatchState& state = match_state();
  if (state.data == nullptr || state.context == nullptr) return std::nullopt;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             0, state.data, state.context);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::nullopt;
}

}  // namespace tessaryn::schema
