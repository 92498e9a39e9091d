#pragma once

// Typed JSON records: each record is described once, and one engine reads it
// (from a parsed document or straight from bytes), writes it (compact or
// indented) and builds its document value.
//
// Describing a record:
//
//   struct SocksConfig {
//     std::string listen_host;
//     std::uint16_t listen_port = 0;
//     std::optional<std::string> username;
//     crypto::SecretString password;
//     std::vector<std::string> tags;
//   };
//   inline const json::Record<SocksConfig>& json_record(std::type_identity<SocksConfig>) {
//     static const auto record = json::record<SocksConfig>("SocksConfig",
//         json::required("listen_host", &SocksConfig::listen_host),
//         json::required("listen_port", &SocksConfig::listen_port),  // u16: kind from the type
//         json::optional("username", &SocksConfig::username),        // std::optional<...> field
//         json::defaulted("password", &SocksConfig::password),       // absent: SecretString{}
//         json::defaulted("tags", &SocksConfig::tags, {"a"}));       // absent: the given value
//     return record;
//   }
//
//   Result<SocksConfig> a = json::read<SocksConfig>(value);       // from a JsonValue
//   Result<SocksConfig> b = json::read_bytes<SocksConfig>(text);  // "... at line N column M"
//   std::string compact = json::write_compact(*a);
//   std::string indented = json::write_indented(*a);
//   JsonValue document = json::to_value(*a);
//   // For record sets whose errors call a null "unit value":
//   json::read_bytes<SocksConfig>(text, {.null_found = "unit value"});
//
// The json_record and json_enum_names functions sit in the type's own
// namespace (found by argument-dependent lookup); declare them before the
// records that use the type.
// Members are read and written in declaration order; the array form of a
// record holds its members in that order.
//
// Member kinds come from the field type: std::uint8_t..std::uint64_t,
// std::int8_t..std::int64_t, bool, std::string, crypto::SecretString,
// JsonValue (any document), std::vector<K>, std::optional<K>,
// std::map<std::string, K> (a repeated name keeps the last value), a nested
// record, a tagged record (a std::variant, see json::tagged) or an enumeration:
//
//   enum class EngineKind { sing_box, trust_tunnel, caskline };
//   constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<EngineKind>) {
//     return {"sing_box", "trust_tunnel", "caskline"};
//   }
//
// Presence: required (absent fails "missing field `x`"), optional (the field
// is a std::optional; absent or null is not given; not written when not
// given), optional_or_null (the same, but written as null when not given),
// defaulted (absent takes the default; in the array form it may be left off
// at the end).
//
// Tagged records: a std::variant of records, chosen by a tag member:
//
//   using Payload = std::variant<OnlinePayload, RollbackPayload>;
//   inline const json::Tagged<Payload>& json_record(std::type_identity<Payload>) {
//     static const auto record = json::tagged<Payload>("Payload", "accept_kind",
//         json::alternative<OnlinePayload>("online_response", "OnlineResponse",
//             json::required("scope", &OnlinePayload::scope), ...),
//         json::alternative<RollbackPayload>("rollback", "Rollback", ...));
//     return record;
//   }
//
// Read errors are the texts "invalid type: {}, expected {}", "invalid value:
// {}, expected {}", "invalid length {}, expected {}", "unknown field `{}`,
// expected {}", "missing field `{}`", "duplicate field `{}`" (bytes only) and
// "unknown variant `{}`, expected {}", plus the reader's syntax errors on the
// bytes path.

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "crypto/secret.h"
#include "json/detail/cursor.h"
#include "json/detail/value_parser.h"
#include "json/value.h"
#include "json/writer.h"

namespace tessaryn::json {

using detail::Cursor;
using detail::ReadError;
using detail::ReadResult;

// How a read describes what it found, and where it stands.
struct ReadOptions {
  // The description of a null found where something else was expected:
  // "null" for the service's own records, "unit value" for record sets that
  // say so (the tunnel client's configuration).
  std::string_view null_found = "null";
  // Inside a variant of a tagged record, where members were held back first:
  // an enumeration then also accepts {"name": {}}.
  bool buffered = false;
};

// ---------------------------------------------------------------------------
// Error texts (shared by every kind and record).
namespace errors {
// "null", "boolean `true`", "integer `-1`", "floating point `443.0`",
// "string \"a\\\"b\"", "sequence", "map".
std::string describe(const JsonValue& value, std::string_view null_found = "null");
std::string describe_number(const JsonNumber& number);
std::string describe_string(std::string_view text);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);
}  // namespace errors

namespace detail {

inline std::unexpected<ReadError> error(std::string message, std::size_t offset = 0) {
  return std::unexpected(ReadError{std::move(message), offset});
}

// Bytes path: at a value that is not what was expected, consumes it when it
// is a scalar and answers the invalid-type error; syntax errors win.
ReadError invalid_type_at(Cursor& c, std::string_view expected, std::string_view null_found);

// Bytes path helpers for the separators of arrays and objects.
// Before an element: true when one follows, false at the closing bracket.
ReadResult<bool> next_element(Cursor& c, bool first);
// Before a member name: true when one follows, false at the closing brace.
ReadResult<bool> next_member(Cursor& c, bool first);
ReadResult<void> expect_colon(Cursor& c);
// After the last element the record takes: the closing bracket, else
// "trailing comma" or "trailing characters".
ReadResult<void> end_array(Cursor& c);

using ::tessaryn::json::ReadOptions;

struct Style {
  bool indented = false;
  int level = 0;
  Style deeper() const { return {indented, level + 1}; }
};

template <class Out>
void newline_indent(Out& out, Style style) {
  out.push_back('\n');
  for (int i = 0; i < style.level; ++i) out.append("  ");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Kinds. KindTraits<M> says how a field of type M is read and written.
template <class M, class = void>
struct KindTraits;

template <class M>
concept JsonKind = requires {
  KindTraits<M>::expected();
};

template <class T>
class Record;
template <class V>
class Tagged;

template <class T>
concept HasRecord = requires {
  json_record(std::type_identity<T>{});
};
template <class E>
concept HasEnumNames = std::is_enum_v<E> && requires {
  json_enum_names(std::type_identity<E>{});
};

// Integers.
template <class M>
struct KindTraits<M, std::enable_if_t<std::is_integral_v<M> && !std::is_same_v<M, bool> &&
                                      !std::is_same_v<M, char>>> {
  static constexpr std::string_view expected() {
    if constexpr (std::is_unsigned_v<M>) {
      switch (sizeof(M)) {
        case 1:
          return "u8";
        case 2:
          return "u16";
        case 4:
          return "u32";
        default:
          return "u64";
      }
    } else {
      switch (sizeof(M)) {
        case 1:
          return "i8";
        case 2:
          return "i16";
        case 4:
          return "i32";
        default:
          return "i64";
      }
    }
  }
  static ReadResult<void> from_number(const JsonNumber& n, M& out, std::size_t offset) {
    if (n.is_float())
      return detail::error(errors::invalid_type(errors::describe_number(n), expected()), offset);
    if (n.is_unsigned()) {
      if (n.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<M>::max())) {
        out = static_cast<M>(n.as_u64());
        return {};
      }
    } else if constexpr (std::is_signed_v<M>) {
      if (n.as_i64() >= static_cast<std::int64_t>(std::numeric_limits<M>::min())) {
        out = static_cast<M>(n.as_i64());
        return {};
      }
    }
    return detail::error(errors::invalid_value(errors::describe_number(n), expected()), offset);
  }
  static ReadResult<void> from_value(const JsonValue& v, M& out, const detail::ReadOptions& o) {
    if (const JsonNumber* n = v.if_number()) return from_number(*n, out, 0);
    return detail::error(errors::invalid_type(errors::describe(v, o.null_found), expected()));
  }
  static ReadResult<void> from_bytes(Cursor& c, M& out, const detail::ReadOptions& o) {
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    const char first = c.peek();
    if (first != '-' && (first < '0' || first > '9'))
      return std::unexpected(detail::invalid_type_at(c, expected(), o.null_found));
    const std::size_t start = c.offset();
    const JsonNumber n = TRY(c.read_number());
    return from_number(n, out, start);
  }
  template <class Out>
  static void write(Out& out, const M& m, detail::Style) {
    if constexpr (std::is_unsigned_v<M>) {
      write_json_number(out, JsonNumber::from_u64(m));
    } else {
      write_json_number(out, JsonNumber::from_i64(m));
    }
  }
  static JsonValue to_value(const M& m) {
    if constexpr (std::is_unsigned_v<M>) {
      return JsonValue::from_u64(m);
    } else {
      return JsonValue::from_i64(m);
    }
  }
};

template <>
struct KindTraits<bool> {
  static constexpr std::string_view expected() { return "a boolean"; }
  static ReadResult<void> from_value(const JsonValue& v, bool& out, const detail::ReadOptions& o) {
    if (!v.is_bool())
      return detail::error(errors::invalid_type(errors::describe(v, o.null_found), expected()));
    out = v.as_bool();
    return {};
  }
  static ReadResult<void> from_bytes(Cursor& c, bool& out, const detail::ReadOptions& o);
  template <class Out>
  static void write(Out& out, const bool& m, detail::Style) {
    out.append(m ? "true" : "false");
  }
  static JsonValue to_value(const bool& m) { return JsonValue(m); }
};

// Texts: std::string and the wiping crypto::SecretString.
template <class M>
struct TextKind {
  static constexpr std::string_view expected() { return "a string"; }
  static ReadResult<void> from_value(const JsonValue& v, M& out, const detail::ReadOptions& o) {
    const JsonString* s = v.if_string();
    if (s == nullptr)
      return detail::error(errors::invalid_type(errors::describe(v, o.null_found), expected()));
    out = M(std::string_view(*s));
    return {};
  }
  static ReadResult<void> from_bytes(Cursor& c, M& out, const detail::ReadOptions& o) {
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    if (c.peek() != '"')
      return std::unexpected(detail::invalid_type_at(c, expected(), o.null_found));
    M text;
    TRY(c.read_string(text));
    out = std::move(text);
    return {};
  }
  template <class Out>
  static void write(Out& out, const M& m, detail::Style) {
    write_json_string(out, std::string_view(m.data(), m.size()));
  }
  static JsonValue to_value(const M& m) { return JsonValue(std::string_view(m.data(), m.size())); }
};
template <>
struct KindTraits<std::string> : TextKind<std::string> {};
template <>
struct KindTraits<crypto::SecretString> : TextKind<crypto::SecretString> {};

// Any document, kept unchanged; read from bytes by the ordinary reader rules
// (a repeated member name keeps the last value).
template <>
struct KindTraits<JsonValue> {
  static constexpr std::string_view expected() { return "any valid JSON value"; }
  static ReadResult<void> from_value(const JsonValue& v, JsonValue& out,
                                     const detail::ReadOptions&) {
    out = v;
    return {};
  }
  static ReadResult<void> from_bytes(Cursor& c, JsonValue& out, const detail::ReadOptions&) {
    out = TRY(detail::parse_value(c, detail::kDocumentRules));
    return {};
  }
  template <class Out>
  static void write(Out& out, const JsonValue& m, detail::Style style) {
    if (style.indented) {
      write_json_indented(out, m, style.level);
    } else {
      write_json_compact(out, m);
    }
  }
  static JsonValue to_value(const JsonValue& m) { return m; }
};

template <JsonKind K>
struct KindTraits<std::vector<K>> {
  static constexpr std::string_view expected() { return "a sequence"; }
  static ReadResult<void> from_value(const JsonValue& v, std::vector<K>& out,
                                     const detail::ReadOptions& o) {
    const JsonArray* a = v.if_array();
    if (a == nullptr)
      return detail::error(errors::invalid_type(errors::describe(v, o.null_found), expected()));
    std::vector<K> list;
    list.reserve(a->size());
    for (const JsonValue& element : *a) {
      K item{};
      TRY(KindTraits<K>::from_value(element, item, o));
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return {};
  }
  static ReadResult<void> from_bytes(Cursor& c, std::vector<K>& out, const detail::ReadOptions& o) {
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    if (c.peek() != '[')
      return std::unexpected(detail::invalid_type_at(c, expected(), o.null_found));
    TRY(c.enter());
    c.advance();
    std::vector<K> list;
    auto result = [&]() -> ReadResult<void> {
      for (bool first = true;; first = false) {
        if (!TRY(detail::next_element(c, first))) break;
        K item{};
        TRY(KindTraits<K>::from_bytes(c, item, o));
        list.push_back(std::move(item));
      }
      c.advance();  // the closing bracket
      return {};
    }();
    c.leave();
    TRY(std::move(result));
    out = std::move(list);
    return {};
  }
  template <class Out>
  static void write(Out& out, const std::vector<K>& m, detail::Style style) {
    out.push_back('[');
    bool first = true;
    for (const K& item : m) {
      if (!first) out.push_back(',');
      first = false;
      if (style.indented) detail::newline_indent(out, style.deeper());
      KindTraits<K>::write(out, item, style.deeper());
    }
    if (style.indented && !m.empty()) detail::newline_indent(out, style);
    out.push_back(']');
  }
  static JsonValue to_value(const std::vector<K>& m) {
    JsonArray array;
    array.reserve(m.size());
    for (const K& item : m) array.push_back(KindTraits<K>::to_value(item));
    return JsonValue(std::move(array));
  }
};

template <JsonKind K>
struct KindTraits<std::optional<K>> {
  static constexpr std::string_view expected() { return KindTraits<K>::expected(); }
  static ReadResult<void> from_value(const JsonValue& v, std::optional<K>& out,
                                     const detail::ReadOptions& o) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    K item{};
    TRY(KindTraits<K>::from_value(v, item, o));
    out = std::move(item);
    return {};
  }
  static ReadResult<void> from_bytes(Cursor& c, std::optional<K>& out,
                                     const detail::ReadOptions& o) {
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    if (c.peek() == 'n') {
      TRY(c.expect_literal("null"));
      out.reset();
      return {};
    }
    K item{};
    TRY(KindTraits<K>::from_bytes(c, item, o));
    out = std::move(item);
    return {};
  }
  template <class Out>
  static void write(Out& out, const std::optional<K>& m, detail::Style style) {
    if (m) {
      KindTraits<K>::write(out, *m, style);
    } else {
      out.append("null");
    }
  }
  static JsonValue to_value(const std::optional<K>& m) {
    return m ? KindTraits<K>::to_value(*m) : JsonValue();
  }
};

template <JsonKind K>
struct KindTraits<std::map<std::string, K>> {
  using Map = std::map<std::string, K>;
  static constexpr std::string_view expected() { return "a map"; }
  static ReadResult<void> from_value(const JsonValue& v, Map& out, const detail::ReadOptions& o) {
    const JsonObject* object = v.if_object();
    if (object == nullptr)
      return detail::error(errors::invalid_type(errors::describe(v, o.null_found), expected()));
    Map map;
    for (const JsonMember& member : *object) {
      K item{};
      TRY(KindTraits<K>::from_value(member.value, item, o));
      map.insert_or_assign(std::string(member.name), std::move(item));
    }
    out = std::move(map);
    return {};
  }
  static ReadResult<void> from_bytes(Cursor& c, Map& out, const detail::ReadOptions& o) {
    if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
    if (c.peek() != '{')
      return std::unexpected(detail::invalid_type_at(c, expected(), o.null_found));
    TRY(c.enter());
    c.advance();
    Map map;
    auto result = [&]() -> ReadResult<void> {
      for (bool first = true;; first = false) {
        if (!TRY(detail::next_member(c, first))) break;
        std::string name;
        TRY(c.read_string(name));
        TRY(detail::expect_colon(c));
        K item{};
        TRY(KindTraits<K>::from_bytes(c, item, o));
        map.insert_or_assign(std::move(name), std::move(item));
      }
      c.advance();  // the closing brace
      return {};
    }();
    c.leave();
    TRY(std::move(result));
    out = std::move(map);
    return {};
  }
  template <class Out>
  static void write(Out& out, const Map& m, detail::Style style) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, item] : m) {
      if (!first) out.push_back(',');
      first = false;
      if (style.indented) detail::newline_indent(out, style.deeper());
      write_json_string(out, name);
      out.append(style.indented ? ": " : ":");
      KindTraits<K>::write(out, item, style.deeper());
    }
    if (style.indented && !m.empty()) detail::newline_indent(out, style);
    out.push_back('}');
  }
  static JsonValue to_value(const Map& m) {
    JsonObject object;
    for (const auto& [name, item] : m) object.insert_or_assign(name, KindTraits<K>::to_value(item));
    return JsonValue(std::move(object));
  }
};

// ---------------------------------------------------------------------------
// Enumerations: unit values named by text, numbered from 0 in list order.
namespace detail {
inline constexpr std::string_view kEnumExpected = "string or map";

template <class E>
std::span<const std::string_view> enum_names() {
  static const auto names = json_enum_names(std::type_identity<E>{});
  return std::span<const std::string_view>(names.data(), names.size());
}

// The index of `name`, or the unknown-variant error.
ReadResult<std::size_t> find_variant(std::string_view name, std::span<const std::string_view> names,
                                     std::size_t offset = 0);
ReadResult<std::size_t> enum_from_value(const JsonValue& v, std::span<const std::string_view> names,
                                        const ReadOptions& o);
ReadResult<std::size_t> enum_from_bytes(Cursor& c, std::span<const std::string_view> names,
                                        const ReadOptions& o);
}  // namespace detail

template <HasEnumNames E>
struct KindTraits<E> {
  static constexpr std::string_view expected() { return detail::kEnumExpected; }
  static ReadResult<void> from_value(const JsonValue& v, E& out, const detail::ReadOptions& o) {
    out = static_cast<E>(TRY(detail::enum_from_value(v, detail::enum_names<E>(), o)));
    return {};
  }
  static ReadResult<void> from_bytes(Cursor& c, E& out, const detail::ReadOptions& o) {
    out = static_cast<E>(TRY(detail::enum_from_bytes(c, detail::enum_names<E>(), o)));
    return {};
  }
  template <class Out>
  static void write(Out& out, const E& m, detail::Style) {
    write_json_string(out, enum_name(m));
  }
  static JsonValue to_value(const E& m) { return JsonValue(enum_name(m)); }
  static std::string_view enum_name(E m) {
    return detail::enum_names<E>()[static_cast<std::size_t>(m)];
  }
};

// The name of an enumeration value.
template <HasEnumNames E>
std::string_view enum_name(E value) {
  return KindTraits<E>::enum_name(value);
}

// ---------------------------------------------------------------------------
// Members of a record.
enum class Presence : std::uint8_t { kRequired, kOptional, kOptionalOrNull, kDefaulted };

template <class T>
class MemberBase {
 public:
  MemberBase(std::string_view name, Presence presence) : name_(name), presence_(presence) {}
  virtual ~MemberBase() = default;
  MemberBase(const MemberBase&) = delete;
  MemberBase& operator=(const MemberBase&) = delete;

  std::string_view name() const { return name_; }
  Presence presence() const { return presence_; }
  bool has_default() const { return presence_ == Presence::kDefaulted; }
  bool is_optional() const {
    return presence_ == Presence::kOptional || presence_ == Presence::kOptionalOrNull;
  }

  virtual ReadResult<void> from_value(const JsonValue& v, T& record,
                                      const detail::ReadOptions& o) const = 0;
  virtual ReadResult<void> from_bytes(Cursor& c, T& record, const detail::ReadOptions& o) const = 0;
  // Absent member: its default, or not given.
  virtual void apply_absent(T& record) const = 0;
  // Whether the record writer writes the member.
  virtual bool written(const T& record) const = 0;
  virtual void write(std::string& out, const T& record, detail::Style style) const = 0;
  virtual void write(crypto::SecretString& out, const T& record, detail::Style style) const = 0;
  virtual JsonValue to_value(const T& record) const = 0;

 private:
  std::string_view name_;
  Presence presence_;
};

template <class T, class M>
class Member final : public MemberBase<T> {
 public:
  using Traits = KindTraits<M>;
  Member(std::string_view name, Presence presence, M T::*field, std::optional<M> fallback)
      : MemberBase<T>(name, presence), field_(field), fallback_(std::move(fallback)) {}

  ReadResult<void> from_value(const JsonValue& v, T& record,
                              const detail::ReadOptions& o) const override {
    return Traits::from_value(v, record.*field_, o);
  }
  ReadResult<void> from_bytes(Cursor& c, T& record, const detail::ReadOptions& o) const override {
    return Traits::from_bytes(c, record.*field_, o);
  }
  void apply_absent(T& record) const override {
    if (fallback_) {
      record.*field_ = *fallback_;
    } else {
      record.*field_ = M{};
    }
  }
  bool written(const T& record) const override {
    if constexpr (requires(const M& m) { m.has_value(); }) {
      if (this->presence() == Presence::kOptional) return (record.*field_).has_value();
    }
    (void)record;
    return true;
  }
  void write(std::string& out, const T& record, detail::Style style) const override {
    Traits::write(out, record.*field_, style);
  }
  void write(crypto::SecretString& out, const T& record, detail::Style style) const override {
    Traits::write(out, record.*field_, style);
  }
  JsonValue to_value(const T& record) const override { return Traits::to_value(record.*field_); }

 private:
  M T::*field_;
  std::optional<M> fallback_;
};

// A member as declared, before the record adopts it.
template <class T, class M>
struct MemberDecl {
  std::string_view name;
  Presence presence;
  M T::*field;
  std::optional<M> fallback;
};

template <class T, JsonKind M>
MemberDecl<T, M> required(std::string_view name, M T::*field) {
  return {name, Presence::kRequired, field, std::nullopt};
}
template <class T, JsonKind M>
requires requires(M m) { m.has_value(); }
MemberDecl<T, M> optional(std::string_view name, M T::*field) {
  return {name, Presence::kOptional, field, std::nullopt};
}
template <class T, JsonKind M>
requires requires(M m) { m.has_value(); }
MemberDecl<T, M> optional_or_null(std::string_view name, M T::*field) {
  return {name, Presence::kOptionalOrNull, field, std::nullopt};
}
template <class T, JsonKind M>
MemberDecl<T, M> defaulted(std::string_view name, M T::*field) {
  return {name, Presence::kDefaulted, field, std::nullopt};
}
template <class T, JsonKind M>
MemberDecl<T, M> defaulted(std::string_view name, M T::*field, std::type_identity_t<M> fallback) {
  return {name, Presence::kDefaulted, field, std::move(fallback)};
}

// ---------------------------------------------------------------------------
// Records.
template <class T>
class Record {
 public:
  // `description` is "struct X" (or "struct variant X::V").
  Record(std::string description, std::vector<std::unique_ptr<const MemberBase<T>>> members)
      : description_(std::move(description)), members_(std::move(members)) {
    for (const auto& m : members_) names_.push_back(m->name());
    count_text_ = description_ + " with " + std::to_string(members_.size()) +
                  (members_.size() == 1 ? " element" : " elements");
  }

  const std::string& description() const { return description_; }
  const std::string& count_text() const { return count_text_; }
  std::span<const std::string_view> names() const { return names_; }
  std::size_t size() const { return members_.size(); }
  const MemberBase<T>& member(std::size_t i) const { return *members_[i]; }
  // Index of a declared name, or size() when undeclared.
  std::size_t find(std::string_view name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return i;
    return names_.size();
  }

 private:
  std::string description_;
  std::string count_text_;
  std::vector<std::string_view> names_;
  std::vector<std::unique_ptr<const MemberBase<T>>> members_;
};

namespace detail {
template <class T, class... Ms>
std::vector<std::unique_ptr<const MemberBase<T>>> adopt_members(MemberDecl<T, Ms>&&... decls) {
  std::vector<std::unique_ptr<const MemberBase<T>>> members;
  (members.push_back(std::make_unique<Member<T, Ms>>(decls.name, decls.presence, decls.field,
                                                     std::move(decls.fallback))),
   ...);
  return members;
}
}  // namespace detail

template <class T, class... Ms>
Record<T> record(std::string_view name, MemberDecl<T, Ms>&&... members) {
  return Record<T>("struct " + std::string(name), detail::adopt_members<T>(std::move(members)...));
}

// ---------------------------------------------------------------------------
// The engine.
namespace detail {

// Object form over members in the order given (document order or text
// order). `check_repeats`: a declared name met twice fails (held-back text
// members); document objects have unique names.
template <class T>
ReadResult<void> record_from_members(const Record<T>& rec, std::span<const JsonMember> members,
                                     T& out, const ReadOptions& o, bool check_repeats,
                                     std::size_t offset = 0) {
  std::vector<bool> seen(rec.size(), false);
  for (const JsonMember& m : members) {
    const std::string_view name(m.name);
    const std::size_t i = rec.find(name);
    if (i == rec.size()) return error(errors::unknown_field(name, rec.names()), offset);
    if (check_repeats && seen[i]) return error(errors::duplicate_field(name), offset);
    auto read = rec.member(i).from_value(m.value, out, o);
    if (!read) return error(std::move(read).error().message, offset);
    seen[i] = true;
  }
  for (std::size_t i = 0; i < rec.size(); ++i) {
    if (seen[i]) continue;
    if (rec.member(i).presence() == Presence::kRequired)
      return error(errors::missing_field(rec.names()[i]), offset);
    rec.member(i).apply_absent(out);
  }
  return {};
}

// Array form. `variant_count`: for a variant of a tagged record, leftover
// elements fail with "N elements in sequence".
template <class T>
ReadResult<void> record_from_elements(const Record<T>& rec, std::span<const JsonValue> elements,
                                      T& out, const ReadOptions& o, bool variant,
                                      std::size_t offset = 0) {
  for (std::size_t i = 0; i < rec.size(); ++i) {
    const MemberBase<T>& member = rec.member(i);
    if (i >= elements.size()) {
      if (member.has_default()) {
        member.apply_absent(out);
        continue;
      }
      return error(errors::invalid_length(i, rec.count_text()), offset);
    }
    auto read = member.from_value(elements[i], out, o);
    if (!read) return error(std::move(read).error().message, offset);
  }
  if (elements.size() > rec.size()) {
    if (variant) {
      const std::string expected =
          std::to_string(rec.size()) +
          (rec.size() == 1 ? " element in sequence" : " elements in sequence");
      return error(errors::invalid_length(elements.size(), expected), offset);
    }
    return error(errors::invalid_length(elements.size(), "fewer elements in array"), offset);
  }
  return {};
}

template <class T>
ReadResult<void> record_from_value(const Record<T>& rec, const JsonValue& v, T& out,
                                   const ReadOptions& o) {
  if (const JsonObject* object = v.if_object()) {
    return record_from_members(rec, std::span<const JsonMember>(object->begin(), object->end()),
                               out, o, false);
  }
  // Inside a variant of a tagged record the nested records were held back as
  // read too, and leftover elements there count against the record's size.
  if (const JsonArray* array = v.if_array())
    return record_from_elements(rec, *array, out, o, o.buffered);
  return error(errors::invalid_type(errors::describe(v, o.null_found), rec.description()));
}

template <class T>
ReadResult<void> record_from_bytes(const Record<T>& rec, Cursor& c, T& out, const ReadOptions& o) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
  const char open = c.peek();
  if (open != '{' && open != '[')
    return std::unexpected(invalid_type_at(c, rec.description(), o.null_found));
  TRY(c.enter());
  c.advance();
  auto result = [&]() -> ReadResult<void> {
    if (open == '[') {
      bool ended = false;
      for (std::size_t i = 0; i < rec.size(); ++i) {
        const MemberBase<T>& member = rec.member(i);
        if (!ended && !TRY(next_element(c, i == 0))) ended = true;
        if (ended) {
          // The array ended early: defaults fill in, anything else fails.
          if (!member.has_default())
            return error(errors::invalid_length(i, rec.count_text()), c.offset());
          member.apply_absent(out);
          continue;
        }
        TRY(member.from_bytes(c, out, o));
      }
      if (ended) {
        c.advance();
        return {};
      }
      return end_array(c);
    }
    std::vector<bool> seen(rec.size(), false);
    std::string scratch;
    for (bool first = true;; first = false) {
      if (!TRY(next_member(c, first))) break;
      const std::size_t name_offset = c.offset();
      const std::string_view name = TRY(c.read_string_view(scratch));
      const std::size_t i = rec.find(name);
      if (i == rec.size()) return error(errors::unknown_field(name, rec.names()), name_offset);
      if (seen[i]) return error(errors::duplicate_field(name), name_offset);
      TRY(expect_colon(c));
      TRY(rec.member(i).from_bytes(c, out, o));
      seen[i] = true;
    }
    const std::size_t close = c.offset();
    c.advance();
    for (std::size_t i = 0; i < rec.size(); ++i) {
      if (seen[i]) continue;
      if (rec.member(i).presence() == Presence::kRequired)
        return error(errors::missing_field(rec.names()[i]), close);
      rec.member(i).apply_absent(out);
    }
    return {};
  }();
  c.leave();
  return result;
}

template <class T, class Out>
void write_record(Out& out, const Record<T>& rec, const T& value, Style style,
                  std::string_view tag_name = {}, std::string_view tag = {}) {
  out.push_back('{');
  bool first = true;
  auto start_member = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    if (style.indented) newline_indent(out, style.deeper());
    write_json_string(out, name);
    out.append(style.indented ? ": " : ":");
  };
  if (!tag_name.empty()) {
    start_member(tag_name);
    write_json_string(out, tag);
  }
  for (std::size_t i = 0; i < rec.size(); ++i) {
    const MemberBase<T>& member = rec.member(i);
    if (!member.written(value)) continue;
    start_member(member.name());
    member.write(out, value, style.deeper());
  }
  if (style.indented && !first) newline_indent(out, style);
  out.push_back('}');
}

template <class T>
JsonValue record_to_value(const Record<T>& rec, const T& value) {
  JsonMembers members;
  members.reserve(rec.size());
  for (std::size_t i = 0; i < rec.size(); ++i) {
    const MemberBase<T>& member = rec.member(i);
    if (!member.written(value)) continue;
    members.push_back(JsonMember{JsonString(member.name()), member.to_value(value)});
  }
  JsonObject object;
  object.assign_unsorted(members, true);
  return JsonValue(std::move(object));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Tagged records: a std::variant of records chosen by a tag member.
template <class V>
class AlternativeBase {
 public:
  explicit AlternativeBase(std::string_view tag) : tag_(tag) {}
  virtual ~AlternativeBase() = default;
  std::string_view tag() const { return tag_; }
  virtual ReadResult<void> from_members(std::span<const JsonMember> members, V& out,
                                        bool check_repeats, std::size_t offset,
                                        const ReadOptions& o) const = 0;
  virtual ReadResult<void> from_elements(std::span<const JsonValue> elements, V& out,
                                         std::size_t offset, const ReadOptions& o) const = 0;
  virtual void write(std::string& out, const V& value, detail::Style style,
                     std::string_view tag_name) const = 0;
  virtual void write(crypto::SecretString& out, const V& value, detail::Style style,
                     std::string_view tag_name) const = 0;
  virtual JsonValue to_value(const V& value, std::string_view tag_name) const = 0;

 private:
  std::string_view tag_;
};

template <class V, class A>
class Alternative final : public AlternativeBase<V> {
 public:
  Alternative(std::string_view tag, Record<A> record)
      : AlternativeBase<V>(tag), record_(std::move(record)) {}
  ReadResult<void> from_members(std::span<const JsonMember> members, V& out, bool check_repeats,
                                std::size_t offset, const ReadOptions& o) const override {
    A alt{};
    TRY(detail::record_from_members(record_, members, alt, buffered(o), check_repeats, offset));
    out = std::move(alt);
    return {};
  }
  ReadResult<void> from_elements(std::span<const JsonValue> elements, V& out, std::size_t offset,
                                 const ReadOptions& o) const override {
    A alt{};
    TRY(detail::record_from_elements(record_, elements, alt, buffered(o), true, offset));
    out = std::move(alt);
    return {};
  }
  void write(std::string& out, const V& value, detail::Style style,
             std::string_view tag_name) const override {
    detail::write_record(out, record_, std::get<A>(value), style, tag_name, this->tag());
  }
  void write(crypto::SecretString& out, const V& value, detail::Style style,
             std::string_view tag_name) const override {
    detail::write_record(out, record_, std::get<A>(value), style, tag_name, this->tag());
  }
  JsonValue to_value(const V& value, std::string_view tag_name) const override {
    JsonValue object = detail::record_to_value(record_, std::get<A>(value));
    object.as_object().insert_or_assign(tag_name, JsonValue(this->tag()));
    return object;
  }

 private:
  static ReadOptions buffered(ReadOptions o) {
    o.buffered = true;
    return o;
  }
  Record<A> record_;
};

template <class A, class... Ms>
struct AlternativeDecl {
  std::string_view tag;
  std::string_view variant_name;
  std::tuple<MemberDecl<A, Ms>...> members;
};

template <class A, class... Ms>
AlternativeDecl<A, Ms...> alternative(std::string_view tag, std::string_view variant_name,
                                      MemberDecl<A, Ms>&&... members) {
  return {tag, variant_name, std::tuple<MemberDecl<A, Ms>...>(std::move(members)...)};
}

template <class V>
class Tagged {
 public:
  Tagged(std::string name, std::string_view tag_name,
         std::vector<std::unique_ptr<const AlternativeBase<V>>> alts)
      : description_("internally tagged enum " + name),
        tag_name_(tag_name),
        alternatives_(std::move(alts)) {
    for (const auto& a : alternatives_) tags_.push_back(a->tag());
  }
  const std::string& description() const { return description_; }
  std::string_view tag_name() const { return tag_name_; }
  std::span<const std::string_view> tags() const { return tags_; }
  const AlternativeBase<V>& alternative(std::size_t i) const { return *alternatives_[i]; }

 private:
  std::string description_;
  std::string_view tag_name_;
  std::vector<std::string_view> tags_;
  std::vector<std::unique_ptr<const AlternativeBase<V>>> alternatives_;
};

template <class V, class... Alts>
Tagged<V> tagged(std::string_view name, std::string_view tag_name, Alts&&... alternatives) {
  std::vector<std::unique_ptr<const AlternativeBase<V>>> alts;
  auto adopt = [&]<class A, class... Ms>(AlternativeDecl<A, Ms...>&& decl) {
    auto members = std::apply([](auto&&... m) { return detail::adopt_members<A>(std::move(m)...); },
                              std::move(decl.members));
    Record<A> rec("struct variant " + std::string(name) + "::" + std::string(decl.variant_name),
                  std::move(members));
    alts.push_back(std::make_unique<Alternative<V, A>>(decl.tag, std::move(rec)));
  };
  (adopt(std::move(alternatives)), ...);
  return Tagged<V>(std::string(name), tag_name, std::move(alts));
}

namespace detail {

template <class V>
ReadResult<std::size_t> tag_index(const Tagged<V>& rec, const JsonValue& tag, std::size_t offset,
                                  const ReadOptions& o) {
  const JsonString* text = tag.if_string();
  if (text == nullptr)
    return error(errors::invalid_type(errors::describe(tag, o.null_found), "variant identifier"),
                 offset);
  return find_variant(std::string_view(*text), rec.tags(), offset);
}

// Members held back in the order read; the tag may stand anywhere.
template <class V>
ReadResult<void> tagged_from_members(const Tagged<V>& rec, std::span<const JsonMember> members,
                                     V& out, bool check_repeats, std::size_t offset,
                                     const ReadOptions& o) {
  const JsonValue* tag = nullptr;
  JsonMembers rest;
  for (const JsonMember& m : members) {
    if (std::string_view(m.name) == rec.tag_name()) {
      if (tag != nullptr) return error(errors::duplicate_field(rec.tag_name()), offset);
      tag = &m.value;
    }
  }
  if (tag == nullptr) return error(errors::missing_field(rec.tag_name()), offset);
  const std::size_t index = TRY(tag_index(rec, *tag, offset, o));
  rest.reserve(members.size());
  for (const JsonMember& m : members) {
    if (std::string_view(m.name) != rec.tag_name()) rest.push_back(m);
  }
  return rec.alternative(index).from_members(rest, out, check_repeats, offset, o);
}

template <class V>
ReadResult<void> tagged_from_value(const Tagged<V>& rec, const JsonValue& v, V& out,
                                   const ReadOptions& o, std::size_t offset = 0) {
  if (const JsonObject* object = v.if_object()) {
    return tagged_from_members(rec, std::span<const JsonMember>(object->begin(), object->end()),
                               out, false, offset, o);
  }
  if (const JsonArray* array = v.if_array()) {
    if (array->empty()) return error(errors::missing_field(rec.tag_name()), offset);
    const std::size_t index = TRY(tag_index(rec, array->front(), offset, o));
    return rec.alternative(index).from_elements(std::span<const JsonValue>(*array).subspan(1), out,
                                                offset, o);
  }
  return error(errors::invalid_type(errors::describe(v, o.null_found), rec.description()), offset);
}

// Bytes: an object's members are held back in text order (a repeated member
// name is kept for the record to refuse), an array read as a document.
ReadResult<JsonMembers> read_members_in_order(Cursor& c);

template <class V>
ReadResult<void> tagged_from_bytes(const Tagged<V>& rec, Cursor& c, V& out, const ReadOptions& o) {
  if (!c.skip_to_token()) return c.fail("EOF while parsing a value");
  const char open = c.peek();
  if (open == '{') {
    const JsonMembers members = TRY(read_members_in_order(c));
    return tagged_from_members(rec, members, out, true, c.offset() - 1, o);
  }
  if (open == '[') {
    const JsonValue array = TRY(parse_value(c, kDocumentRules));
    return tagged_from_value(rec, array, out, o, c.offset() - 1);
  }
  return std::unexpected(invalid_type_at(c, rec.description(), o.null_found));
}

}  // namespace detail

// Records, tagged records and enumerations as member kinds.
template <HasRecord M>
struct KindTraits<M> {
  static const auto& descriptor() { return json_record(std::type_identity<M>{}); }
  static constexpr bool kTagged = std::is_same_v<std::decay_t<decltype(descriptor())>, Tagged<M>>;
  static std::string_view expected() { return descriptor().description(); }
  static ReadResult<void> from_value(const JsonValue& v, M& out, const detail::ReadOptions& o) {
    if constexpr (kTagged) {
      return detail::tagged_from_value(descriptor(), v, out, o);
    } else {
      return detail::record_from_value(descriptor(), v, out, o);
    }
  }
  static ReadResult<void> from_bytes(Cursor& c, M& out, const detail::ReadOptions& o) {
    if constexpr (kTagged) {
      return detail::tagged_from_bytes(descriptor(), c, out, o);
    } else {
      return detail::record_from_bytes(descriptor(), c, out, o);
    }
  }
  template <class Out>
  static void write(Out& out, const M& m, detail::Style style) {
    if constexpr (kTagged) {
      descriptor().alternative(m.index()).write(out, m, style, descriptor().tag_name());
    } else {
      detail::write_record(out, descriptor(), m, style);
    }
  }
  static JsonValue to_value(const M& m) {
    if constexpr (kTagged) {
      return descriptor().alternative(m.index()).to_value(m, descriptor().tag_name());
    } else {
      return detail::record_to_value(descriptor(), m);
    }
  }
};

// ---------------------------------------------------------------------------
// Entry points. The record comes from json_record(std::type_identity<T>).

// From a document value (errors carry no position).
template <JsonKind T>
Result<T> read(const JsonValue& value, const ReadOptions& options = {}) {
  T out{};
  if (auto read = KindTraits<T>::from_value(value, out, options); !read)
    return fail(std::move(read).error().message);
  return out;
}
// Takes the value over and releases it either way.
template <JsonKind T>
Result<T> read(JsonValue&& value, const ReadOptions& options = {}) {
  const JsonValue owned = std::move(value);
  return read<T>(owned, options);
}

// From a UTF-8 JSON text in one pass; only white space may follow. Every
// error ends " at line N column M".
template <JsonKind T>
Result<T> read_bytes(std::string_view text, const ReadOptions& options = {}) {
  Cursor cursor(text);
  T out{};
  auto read = KindTraits<T>::from_bytes(cursor, out, options);
  if (read && cursor.skip_to_token()) read = detail::error("trailing characters", cursor.offset());
  if (!read) return fail(detail::with_position(cursor, read.error()));
  return out;
}

// Compact: no white space, members in declaration order, absent optional
// members left out.
template <JsonKind T, JsonOutput Out>
void write_compact(Out& out, const T& value) {
  KindTraits<T>::write(out, value, {});
}
template <JsonKind T>
std::string write_compact(const T& value) {
  std::string out;
  write_compact(out, value);
  return out;
}
// Indented by two spaces per level, for files other programs read.
template <JsonKind T, JsonOutput Out>
void write_indented(Out& out, const T& value) {
  KindTraits<T>::write(out, value, {true, 0});
}
template <JsonKind T>
std::string write_indented(const T& value) {
  std::string out;
  write_indented(out, value);
  return out;
}

// The record as a document value (an object in byte order of names).
template <JsonKind T>
JsonValue to_value(const T& value) {
  return KindTraits<T>::to_value(value);
}

}  // namespace tessaryn::json
