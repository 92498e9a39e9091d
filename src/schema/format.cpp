/*
 * Decides whether a text matches one of the named string formats. A format name becomes a Format
 * value through a table search, and text_has_format sends the text to the matching checker. The
 * checkers keep no state between calls and build on each other: dates and times are completed to a
 * full timestamp for one parser, e-mail domains go through the hostname and IP address checks, and
 * URI authorities reuse the IPv6 check. Non-ASCII input is taken to be valid UTF-8, since the
 * decoder here does not verify it.
 */
#include "schema/format.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "base/datetime.h"
#include "schema/pattern.h"

namespace tessaryn::schema {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii(std::string_view t) noexcept {
  for (char c : t) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // pass as ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool digits(std::string_view t, std::size_t at, std::size_t n) noexcept {
  // A text too short for the run answers false before any character is read, so callers may probe
  // positions without checking the length first.
  if (at + n > t.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!is_digit(t[i])) return false;
  }
  return true;
}

// Dates and times go through the RFC 3339 parser, which knows the calendar
// and puts a leap second only at 23:59:60 UTC.
bool is_date_time(std::string_view t) { return parse_rfc3339(t).has_value(); }

bool is_date(std::string_view t) {
  // The exact length keeps a trailing time or offset out. This settles the shape alone:
  // "2023-02-30" passes here and is refused by the parser below.
  if (t.size() != 10 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' ||
      !digits(t, 8, 2)) {
    return false;
  }
  // Midnight UTC is a valid time on any day, so the answer depends on the date alone.
  return is_date_time(std::string(t) + "T00:00:00Z");
}

bool is_time(std::string_view t) {
  if (!digits(t, 0, 2)) return false;
  // Any day works for the check; the day before a leap second's day keeps
  // the parser's UTC rule intact for every offset.
  return is_date_time("2016-12-31T" + std::string(t));
}

// A run of number-unit pairs whose units follow each other in `order`
// without a gap ("1Y2M", not "1Y2D"); answers how many pairs it read.
int unit_run(std::string_view t, std::size_t& i, std::string_view order) noexcept {
  int count = 0;
  // While this is npos no unit has been read, so the run may start at any unit of the order, as in
  // "2M3D".
  std::size_t expected = std::string_view::npos;
  while (i < t.size() && is_digit(t[i])) {
    std::size_t j = i;
    while (j < t.size() && is_digit(t[j])) ++j;
    // Digits with no unit after them are an error, not the end of the run.
    if (j == t.size()) return -1;
    // With order "YMD", "1Y2M" finds Y at 0, expects 1 and finds M there; "1Y2D" finds D at 2 and
    // fails. A repeated unit fails the same way.
    const auto pos = order.find(t[j]);
    if (pos == std::string_view::npos || (expected != std::string_view::npos && pos != expected))
      return -1;
    expected = pos + 1;
    ++count;
    i = j + 1;
  }
  // Leaves `i` at the first character that starts no pair; 0 means that no pair was there, which
  // is distinct from the -1 of a malformed run.
  return count;
}

bool is_duration(std::string_view t) noexcept {
  // The shortest duration has three characters, like "P1D". This also guarantees at least one
  // character between "P" and "W" in the week form.
  if (t.size() < 3 || t[0] != 'P') return false;
  // Weeks cannot be mixed with other units: in "P1Y2W" the "Y" fails the digit test.
  if (t.back() == 'W') {
    for (std::size_t i = 1; i + 1 < t.size(); ++i) {
      if (!is_digit(t[i])) return false;
    }
    return true;
  }
  std::size_t i = 1;
  const int date_units = unit_run(t, i, "YMD");
  if (date_units < 0) return false;
  if (i == t.size()) return date_units > 0;
  if (t[i] != 'T') return false;
  ++i;
  const int time_units = unit_run(t, i, "HMS");
  // "T" must be followed by at least one pair, so "P1DT" fails, and nothing may remain after the
  // last unit.
  return time_units > 0 && i == t.size();
}

bool is_uuid(std::string_view t) noexcept {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Hex digits of either case are accepted, and the version and variant digits are not examined.
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

bool is_ipv4(std::string_view t) noexcept {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < t.size() && is_digit(t[j])) ++j;
    const std::size_t n = j - i;
    // An empty part is tested first, because after a trailing dot `i` equals the text's size and
    // t[i] must not be read. "0" is fine but "01" is not, and three digits at most keep `v` under
    // 1000.
    if (n == 0 || n > 3 || (n > 1 && t[i] == '0')) return false;
    int v = 0;
    for (std::size_t k = i; k < j; ++k) v = v * 10 + (t[k] - '0');
    if (v > 255) return false;
    ++parts;
    if (j == t.size()) return parts == 4;
    // A dot after the fourth part is refused here, so "1.2.3.4." never starts a fifth round.
    if (t[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

bool is_ipv6(std::string_view t) {
  // 45 characters is the longest textual form: six groups of four hex digits with their colons
  // (30) and a dotted tail of 15.
  if (t.empty() || t.size() > 45 || !is_ascii(t)) return false;
  for (char c : t) {
    // Besides zone suffixes such as "%eth0", this refuses an embedded NUL, at which inet_pton
    // would stop reading and ignore the rest.
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  // The dotted tail, when there is one, follows the IPv4 rules (no leading
  // zeros), which inet_pton does not enforce everywhere.
  if (const auto colon = t.rfind(':'); t.find('.') != std::string_view::npos) {
    if (colon == std::string_view::npos || !is_ipv4(t.substr(colon + 1))) return false;
  }
  std::array<unsigned char, 16> out{};
  // The copy supplies the terminating NUL that inet_pton needs and a string_view does not promise.
  // A result of 1 means a valid address.
  return inet_pton(AF_INET6, std::string(t).c_str(), out.data()) == 1;
}

bool is_hostname_label_char(char c, bool international) noexcept {
  return is_alpha(c) || is_digit(c) || c == '-' ||
         (international && static_cast<unsigned char>(c) >= 0x80);
}

// The code point of the UTF-8 sequence at `i` (a valid text), `i` moved past it.
char32_t next_code_point(std::string_view t, std::size_t& i) noexcept {
  // The caller must make sure that `i` is inside the text.
  const auto lead = static_cast<unsigned char>(t[i++]);
  if (lead < 0x80) return lead;
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
  // continuation bytes. For C3 A9, 0xC3 gives 3, and 3 << 6 | 0x29 is 0xE9.
  char32_t value = lead & (0x3F >> extra);
  for (int k = 0; k < extra && i < t.size(); ++k)
    value = (value << 6) | (static_cast<unsigned char>(t[i++]) & 0x3F);
  return value;
}

// The length of a label as DNS carries it: an ASCII label as it stands, any
// other as its A-label, "xn--" and the Punycode encoding of its code points.
std::size_t a_label_length(std::string_view label) {
  // Runs the Punycode encoder of RFC 3492 but counts the digits instead of writing them. For the
  // single code point U+00FC delta is 124, which takes three digits, so the length is 4 + 3 = 7,
  // as in "xn--tda".
  std::vector<char32_t> points;
  for (std::size_t i = 0; i < label.size();) points.push_back(next_code_point(label, i));
  std::size_t basic = 0;
  for (char32_t c : points) basic += c < 0x80;
  if (basic == points.size()) return label.size();
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  std::size_t length = 4 + basic + (basic > 0);  // "xn--", the basic code points and "-"
  std::uint32_t n = 128, bias = 72;
  std::uint64_t delta = 0;
  std::size_t handled = basic;
  // Sets the bias for the next delta from the size of the last one. The first delta is damped by
  // 700 instead of 2, and the loop divides by 35 until the value is at most 455.
  auto adapt = [&](std::uint64_t d, std::size_t points_so_far, bool first) {
    d = first ? d / kDamp : d / 2;
    d += d / points_so_far;
    std::uint32_t k = 0;
    while (d > ((kBase - kTMin) * kTMax) / 2) {
      d /= kBase - kTMin;
      k += kBase;
    }
    return static_cast<std::uint32_t>(k + (kBase - kTMin + 1) * d / (d + kSkew));
  };
  while (handled < points.size()) {
    // Finds the smallest code point not yet encoded; the encoder inserts code points in ascending
    // order, not in text order.
    char32_t m = 0x10FFFF;
    for (char32_t c : points) {
      if (c >= n && c < m) m = c;
    }
    // Each code point value passed over stands for handled + 1 possible insertion places, so the
    // skip is multiplied by that. The 64-bit delta leaves room for the product.
    delta += static_cast<std::uint64_t>(m - n) * (handled + 1);
    n = m;
    for (char32_t c : points) {
      // Smaller code points are already in place, and each one passed moves the insertion place on
      // by one.
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        // The threshold of this digit, held between 1 and 26; a remainder below it makes the last
        // digit, counted after the loop.
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        ++length;
        q = (q - t) / (kBase - t);
      }
      ++length;
      // Must run before `handled` grows: the comparison with `basic` is what marks the first
      // delta.
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    // The scan moves on to the next code point value, and delta has to step along with `n`.
    ++delta;
    ++n;
  }
  return length;
}

bool is_hostname(std::string_view t, bool international) {
  // For international names this is a rough bound of four UTF-8 bytes per character, which also
  // limits the repeated scans in a_label_length. The exact limit of 253 is applied to the total
  // below.
  if (t.empty() || t.size() > (international ? 4 * 253 : 253)) return false;
  std::size_t total = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = t.find('.', i);
    if (j == std::string_view::npos) j = t.size();
    const auto label = t.substr(i, j - i);
    // The empty label covers a leading dot, a doubled dot and a trailing one: "a." ends in an
    // empty label and is refused.
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_hostname_label_char(c, international)) return false;
    }
    const std::size_t length = international ? a_label_length(label) : label.size();
    if (length > 63) return false;
    // Counts the dot when another label follows: "a.bc" adds 1 + 1 and then 2, giving 4.
    total += length + (j < t.size());
    if (j == t.size()) return total <= 253;
    i = j + 1;
  }
}

bool is_email(std::string_view t, bool international) {
  // Searching from the end lets a quoted local part hold an "@", as in "a@b" within quotes.
  const auto at = t.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == t.size()) return false;
  const auto local = t.substr(0, at);
  const auto domain = t.substr(at + 1);
  // The size test keeps a lone quote from serving as both the opening and the closing one.
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      const char c = local[i];
      if (c == '\\') {
        ++i;
        // A backslash takes the next character with it, and that may not be the closing quote, or
        // the quoted string would have no end.
        if (i + 1 >= local.size()) return false;
      } else if (c == '"' || (static_cast<unsigned char>(c) < 0x20)) {
        return false;
      }
    }
  } else {
    // Dots may separate parts but not lead, trail or double. The local part is not empty here, so
    // front() and back() are valid.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
      return false;
    static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~.";
    for (char c : local) {
      const bool ok = is_alpha(c) || is_digit(c) || kSpecials.find(c) != std::string_view::npos ||
                      (international && static_cast<unsigned char>(c) >= 0x80);
      if (!ok) return false;
    }
  }
  if (domain.front() == '[' && domain.back() == ']') {
    const auto literal = domain.substr(1, domain.size() - 2);
    // The 5 is the length of the "IPv6:" prefix; a literal without it must be an IPv4 address.
    if (literal.starts_with("IPv6:")) return is_ipv6(literal.substr(5));
    return is_ipv4(literal);
  }
  return is_hostname(domain, international);
}

// RFC 3986 character classes; an IRI also admits every non-ASCII character.
bool is_unreserved(char c) noexcept {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) noexcept {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Characters of one component: unreserved, sub-delims and percent-escapes
// (checked) plus `extra`.
bool characters_ok(std::string_view t, std::string_view extra, bool international) noexcept {
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '%') {
      // An escape needs two characters after "%", so "%4" at the end fails. The loop's own step
      // then moves past the last hex digit.
      if (i + 2 >= t.size() || !is_hex(t[i + 1]) || !is_hex(t[i + 2])) return false;
      i += 2;
      continue;
    }
    if (is_unreserved(c) || is_sub_delim(c) || extra.find(c) != std::string_view::npos ||
        (international && static_cast<unsigned char>(c) >= 0x80)) {
      continue;
    }
    return false;
  }
  return true;
}

// The user information ends at the first "@"; neither it nor the host may
// hold another, so "http://a@b@c/" is refused rather than read two ways.
bool authority_ok(std::string_view a, bool international) {
  if (const auto at = a.find('@'); at != std::string_view::npos) {
    if (!characters_ok(a.substr(0, at), ":", international)) return false;
    a = a.substr(at + 1);
  }
  std::string_view host = a;
  std::string_view port;
  // Brackets are handled first because the colons inside an IPv6 address would be mistaken for the
  // port separator.
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    const auto rest = a.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
    // The "v" form reserved for future address kinds is checked by its characters alone.
    if (host.starts_with('v') || host.starts_with('V')) {
      if (!characters_ok(host, ":", false)) return false;
    } else if (!is_ipv6(host)) {
      return false;
    }
  } else {
    // Splits at the last colon. Any earlier one stays in the host, where no colon is allowed, so
    // "a:b:80" is refused.
    if (const auto colon = a.rfind(':'); colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    if (!characters_ok(host, "", international)) return false;
  }
  // An empty port passes, as in "host:", and the number has no upper limit.
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_uri_reference(std::string_view t, bool need_scheme, bool international) {
  if (!international && !is_ascii(t)) return false;
  std::string_view rest = t;
  bool has_scheme = false;
  if (const auto colon = t.find(':');
      colon != std::string_view::npos && colon > 0 && is_alpha(t[0])) {
    const auto stop = t.find_first_of("/?#");
    // A colon ends a scheme only if it comes before any "/", "?" or "#"; in "a/b:c" it belongs to
    // the path.
    if (stop == std::string_view::npos || colon < stop) {
      for (std::size_t i = 1; i < colon; ++i) {
        const char c = t[i];
        // Failing outright loses nothing: without a scheme, this colon would sit in the first path
        // segment, where it is not allowed either.
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
      }
      has_scheme = true;
      rest = t.substr(colon + 1);
    }
  }
  if (need_scheme && !has_scheme) return false;
  std::string_view fragment;
  bool has_fragment = false;
  // The fragment has to come off before the query, since a "?" after "#" belongs to the fragment.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    if (!authority_ok(authority, international)) return false;
    // After an authority the path is either empty or starts with the slash kept here.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (!has_scheme) {
    // A relative path's first segment may not hold a colon.
    const auto first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return false;
  }
  // Path, query and fragment are made of pchar (":" and "@" among them).
  if (!characters_ok(rest, ":@/", international)) return false;
  if (!characters_ok(query, ":@/?", international)) return false;
  if (has_fragment && !characters_ok(fragment, ":@/?", international)) return false;
  return true;
}

// RFC 6570's ucschar and iprivate: the characters beyond ASCII a template
// may hold as literals.
bool is_template_wide_char(char32_t c) noexcept {
  if (c < 0xA0 || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  if (c >= 0xE0000 && c < 0xE1000) return false;
  // The last two code points of every plane are noncharacters: 0x1FFFE has the low bits 0xFFFE and
  // is refused.
  return (c & 0xFFFF) <= 0xFFFD;
}

// The apostrophe is a literal: RFC 6570's first text left it out of the
// literals by mistake (erratum 6937), and templates with one are common.
bool is_template_literal(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view("\"%<>\\^`{|}").find(c) == std::string_view::npos;
}

bool is_uri_template(std::string_view t) {
  // The lambdas below share this position. pct_encoded and varchar move it only on success, so a
  // failed try can be followed by another reading of the same character.
  std::size_t i = 0;
  auto pct_encoded = [&] {
    if (i + 2 >= t.size() || t[i] != '%' || !is_hex(t[i + 1]) || !is_hex(t[i + 2])) return false;
    i += 3;
    return true;
  };
  auto varchar = [&] {
    if (i < t.size() && (is_alpha(t[i]) || is_digit(t[i]) || t[i] == '_')) {
      ++i;
      return true;
    }
    return pct_encoded();
  };
  // varname [ ":" max-length / "*" ], the name's dots only between varchars.
  auto varspec = [&] {
    if (!varchar()) return false;
    while (true) {
      if (i < t.size() && t[i] == '.') {
        ++i;
        // A dot must be followed by a name character, so "a." and "a..b" fail.
        if (!varchar()) return false;
      } else if (!varchar()) {
        break;
      }
    }
    if (i < t.size() && t[i] == '*') {
      ++i;
    } else if (i < t.size() && t[i] == ':') {
      ++i;
      // The length runs from 1 to 9999. A fifth digit is left unread, and the caller then refuses
      // it because it is neither "," nor "}".
      if (i >= t.size() || t[i] < '1' || t[i] > '9') return false;
      std::size_t n = 0;
      while (i < t.size() && is_digit(t[i]) && n < 4) ++i, ++n;
    }
    return true;
  };
  while (i < t.size()) {
    const char c = t[i];
    if (c == '{') {
      ++i;
      // At most one operator is skipped. A variable must follow, so "{}" and "{+}" fail.
      if (i < t.size() && std::string_view("+#./;?&=,!@|").find(t[i]) != std::string_view::npos)
        ++i;
      if (!varspec()) return false;
      while (i < t.size() && t[i] == ',') {
        ++i;
        if (!varspec()) return false;
      }
      if (i >= t.size() || t[i] != '}') return false;
      ++i;
    } else if (c == '%') {
      if (!pct_encoded()) return false;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // next_code_point moves `i` itself, so this branch has no increment of its own.
      if (!is_template_wide_char(next_code_point(t, i))) return false;
    } else if (is_template_literal(c)) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

bool is_json_pointer(std::string_view t) noexcept {
  // The empty pointer is valid and refers to the whole document.
  if (t.empty()) return true;
  if (t[0] != '/') return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // "~" may appear only as "~0" or "~1". The end test comes first so that t[i + 1] is not read
    // past the text.
    if (t[i] == '~' && (i + 1 == t.size() || (t[i + 1] != '0' && t[i + 1] != '1'))) return false;
  }
  return true;
}

bool is_relative_json_pointer(std::string_view t) noexcept {
  std::size_t i = 0;
  while (i < t.size() && is_digit(t[i])) ++i;
  // The prefix is required and has no leading zeros: "0" and "10" pass, "01" does not.
  if (i == 0 || (i > 1 && t[0] == '0')) return false;
  const auto rest = t.substr(i);
  // "#" is accepted directly after the prefix; after an index offset, as in "0+1#", it fails as a
  // pointer.
  if (rest == "#") return true;
  // An index offset: "+n" or "-n" after the prefix.
  std::string_view pointer = rest;
  if (!pointer.empty() && (pointer[0] == '+' || pointer[0] == '-')) {
    std::size_t j = 1;
    while (j < pointer.size() && is_digit(pointer[j])) ++j;
    // A sign needs at least one digit, and the offset has no leading zeros: "+0" passes, "+01"
    // fails.
    if (j == 1 || (j > 2 && pointer[1] == '0')) return false;
    pointer = pointer.substr(j);
  }
  return is_json_pointer(pointer);
}

// The array size must follow the entries: a count too high leaves entries with an empty name that
// map to kUnknown. A new format also needs a case in text_has_format, or every text passes for it.
constexpr std::array<std::pair<std::string_view, Format>, 19> kNames{{
    {"date-time", Format::kDateTime},
    {"date", Format::kDate},
    {"time", Format::kTime},
    {"duration", Format::kDuration},
    {"email", Format::kEmail},
    {"idn-email", Format::kIdnEmail},
    {"hostname", Format::kHostname},
    {"idn-hostname", Format::kIdnHostname},
    {"ipv4", Format::kIpv4},
    {"ipv6", Format::kIpv6},
    {"uri", Format::kUri},
    {"uri-reference", Format::kUriReference},
    {"iri", Format::kIri},
    {"iri-reference", Format::kIriReference},
    {"uri-template", Format::kUriTemplate},
    {"uuid", Format::kUuid},
    {"json-pointer", Format::kJsonPointer},
    {"relative-json-pointer", Format::kRelativeJsonPointer},
    {"regex", Format::kRegex},
}};

}  // namespace

Format format_from_name(std::string_view name) noexcept {
  // The match is exact, including letter case, so "Date" is unknown.
  for (const auto& [text, format] : kNames) {
    if (text == name) return format;
  }
  return Format::kUnknown;
}

bool text_has_format(Format format, std::string_view t) {
  switch (format) {
    case Format::kUnknown:
      return true;
    case Format::kDateTime:
      return is_date_time(t);
    case Format::kDate:
      return is_date(t);
    case Format::kTime:
      return is_time(t);
    case Format::kDuration:
      return is_duration(t);
    case Format::kEmail:
      // The ASCII test is needed in addition to the flag, because a quoted local part in is_email
      // accepts bytes from 0x80 up whatever the flag says.
      return is_ascii(t) && is_email(t, false);
    case Format::kIdnEmail:
      return is_email(t, true);
    case Format::kHostname:
      return is_hostname(t, false);
    case Format::kIdnHostname:
      return is_hostname(t, true);
    case Format::kIpv4:
      return is_ipv4(t);
    case Format::kIpv6:
      return is_ipv6(t);
    case Format::kUri:
      // The flags are need_scheme, then international: the plain forms demand a scheme, the
      // reference forms do not, and the IRI forms admit non-ASCII characters.
      return is_uri_reference(t, true, false);
    case Format::kUriReference:
      return is_uri_reference(t, false, false);
    case Format::kIri:
      return is_uri_reference(t, true, true);
    case Format::kIriReference:
      return is_uri_reference(t, false, true);
    case Format::kUriTemplate:
      return is_uri_template(t);
    case Format::kUuid:
      return is_uuid(t);
    case Format::kJsonPointer:
      return is_json_pointer(t);
    case Format::kRelativeJsonPointer:
      return is_relative_json_pointer(t);
    case Format::kRegex:
      // Here the text is itself the pattern; it is compiled and not matched against anything.
      return Pattern::compiles(t);
  }
  // Reached for a value outside the cases above, which passes just as kUnknown does.
  return true;
}

}  // namespace tessaryn::schema
