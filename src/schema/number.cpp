#include "schema/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>

namespace tessaryn::schema {
namespace {

using json::JsonNumber;
__extension__ using Int = __int128;

// Every double at or beyond these bounds lies outside the range of 64-bit
// integers of either sign.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

Int as_int(const JsonNumber& n) noexcept {
  return n.is_unsigned() ? static_cast<Int>(n.as_u64()) : static_cast<Int>(n.as_i64());
}

std::strong_ordering compare_int_double(Int i, double d) noexcept {
  if (d >= kTwoTo64) return std::strong_ordering::less;
  if (d < -kTwoTo63) return std::strong_ordering::greater;
  const double whole = std::floor(d);
  const Int w = static_cast<Int>(whole);  // exact: |whole| < 2^64
  if (i != w) return i < w ? std::strong_ordering::less : std::strong_ordering::greater;
  return whole == d ? std::strong_ordering::equal : std::strong_ordering::less;
}

// The exact integer value of an integral number within the 128-bit range.
std::optional<Int> exact_integer(const JsonNumber& n) noexcept {
  if (n.is_integer()) return as_int(n);
  const double d = n.as_double();
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= 1.0e38) return std::nullopt;
  return static_cast<Int>(d);
}

// A number as decimal digits times a power of ten: integers exactly, a
// double by the shortest text that reads back as the same double (the text
// a JSON writer would give it, and the one its author wrote whenever that
// held at most 15 significant digits).
struct Decimal {
  std::uint64_t digits = 0;  // without trailing zeros
  int exponent = 0;
};

std::optional<Decimal> decimal_of(const JsonNumber& n) noexcept {
  Decimal out;
  if (n.is_integer()) {
    out.digits = n.is_unsigned() ? n.as_u64()
                                 : static_cast<std::uint64_t>(-(static_cast<Int>(n.as_i64())));
  } else {
    const double d = std::fabs(n.as_double());
    if (!std::isfinite(d)) return std::nullopt;
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
    if (written.ec != std::errc{}) return std::nullopt;
    const std::string_view t(text, static_cast<std::size_t>(written.ptr - text));
    const auto e = t.find('e');
    int fraction_digits = 0;
    bool in_fraction = false;
    for (char c : t.substr(0, e)) {
      if (c == '.') {
        in_fraction = true;
      } else {
        out.digits = out.digits * 10 + static_cast<std::uint64_t>(c - '0');
        fraction_digits += in_fraction;
      }
    }
    int exponent = 0;
    const auto exponent_text = t.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text[0] == '+'),
                    exponent_text.data() + exponent_text.size(), exponent);
    out.exponent = exponent - fraction_digits;
  }
  while (out.digits != 0 && out.digits % 10 == 0) {
    out.digits /= 10;
    ++out.exponent;
  }
  return out;
}

}  // namespace

std::strong_ordering compare_numbers(const JsonNumber& a, const JsonNumber& b) noexcept {
  if (a.is_integer() && b.is_integer()) return as_int(a) <=> as_int(b);
  if (a.is_integer()) return compare_int_double(as_int(a), b.as_double());
  if (b.is_integer()) return 0 <=> compare_int_double(as_int(b), a.as_double());
  const double x = a.as_double();
  const double y = b.as_double();
  return x < y   ? std::strong_ordering::less
         : x > y ? std::strong_ordering::greater
                 : std::strong_ordering::equal;
}

bool is_integral(const JsonNumber& n) noexcept {
  if (n.is_integer()) return true;
  const double d = n.as_double();
  return std::isfinite(d) && std::floor(d) == d;
}

bool is_multiple_of(const JsonNumber& value, const JsonNumber& divisor) noexcept {
  const auto v = exact_integer(value);
  const auto d = exact_integer(divisor);
  if (v && d && *d != 0) return *v % *d == 0;
  const auto a = decimal_of(value);
  const auto b = decimal_of(divisor);
  if (!a || !b || b->digits == 0) return false;
  if (a->digits == 0) return true;
  // a * 10^p / (b * 10^q) is whole exactly when, with the common factor of
  // a and b taken out, what is left of b divides 10^(p - q) and what is left
  // of a is a multiple of 10^(q - p).
  const std::uint64_t g = std::gcd(a->digits, b->digits);
  std::uint64_t rest_a = a->digits / g;
  std::uint64_t rest_b = b->digits / g;
  const long k = static_cast<long>(a->exponent) - b->exponent;
  if (k >= 0) {
    long twos = 0;
    long fives = 0;
    while (rest_b % 2 == 0) rest_b /= 2, ++twos;
    while (rest_b % 5 == 0) rest_b /= 5, ++fives;
    return rest_b == 1 && twos <= k && fives <= k;
  }
  if (rest_b != 1 || -k > 19) return false;
  std::uint64_t power = 1;
  for (long i = 0; i < -k; ++i) power *= 10;
  return rest_a % power == 0;
}

bool schema_equal(const json::JsonValue& a, const json::JsonValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::JsonValue::Kind::kNumber:
      return compare_numbers(a.as_number(), b.as_number()) == 0;
    case json::JsonValue::Kind::kArray: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!schema_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::JsonValue::Kind::kObject: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Members are sorted by name, so equal objects pair up in order.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->name != j->name || !schema_equal(i->value, j->value)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::strong_ordering schema_order(const json::JsonValue& a, const json::JsonValue& b) noexcept {
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  switch (a.kind()) {
    case json::JsonValue::Kind::kNull:
      return std::strong_ordering::equal;
    case json::JsonValue::Kind::kBool:
      return a.as_bool() <=> b.as_bool();
    case json::JsonValue::Kind::kNumber:
      return compare_numbers(a.as_number(), b.as_number());
    case json::JsonValue::Kind::kString:
      return a.as_string() <=> b.as_string();
    case json::JsonValue::Kind::kArray: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (const auto order = schema_order(x[i], y[i]); order != 0) return order;
      }
      return x.size() <=> y.size();
    }
    case json::JsonValue::Kind::kObject: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      for (auto i = x.begin(), j = y.begin(); i != x.end() && j != y.end(); ++i, ++j) {
        if (const auto order = std::string_view(i->name) <=> std::string_view(j->name); order != 0)
          return order;
        if (const auto order = schema_order(i->value, j->value); order != 0) return order;
      }
      return x.size() <=> y.size();
    }
  }
  return std::strong_ordering::equal;
}

}  // namespace tessaryn::schema
