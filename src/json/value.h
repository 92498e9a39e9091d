#pragma once

// The JSON document model shared by every reader, writer and validator.
//
// A value is null, a boolean, a number, a text, an array or an object. A
// number keeps its kind (non-negative integer, negative integer, float): 1 and
// 1.0 are different values. Object members are unique and kept sorted in
// ascending byte order of their names; iteration, copies, comparison and
// writing follow that order.
//
// All storage of a value tree (texts, member names, arrays, member lists)
// comes from the secret allocator, so every block a tree releases is
// overwritten first; zeroize_json_value also wipes texts held inline.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/secret.h"

namespace tessaryn::json {

using JsonString = std::basic_string<char, std::char_traits<char>, crypto::SecretAllocator<char>>;

class JsonNumber {
 public:
  enum class Kind : std::uint8_t { kUnsigned, kNegative, kFloat };

  constexpr JsonNumber() noexcept : kind_(Kind::kUnsigned), u_(0) {}
  // A signed value becomes the non-negative kind when it is not below zero.
  static constexpr JsonNumber from_u64(std::uint64_t v) noexcept {
    return JsonNumber(Kind::kUnsigned, v);
  }
  static constexpr JsonNumber from_i64(std::int64_t v) noexcept {
    return v >= 0 ? from_u64(static_cast<std::uint64_t>(v)) : JsonNumber(Kind::kNegative, v);
  }
  static constexpr JsonNumber from_double(double v) noexcept { return JsonNumber(Kind::kFloat, v); }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_unsigned() const noexcept { return kind_ == Kind::kUnsigned; }
  constexpr bool is_negative() const noexcept { return kind_ == Kind::kNegative; }
  constexpr bool is_float() const noexcept { return kind_ == Kind::kFloat; }
  constexpr bool is_integer() const noexcept { return kind_ != Kind::kFloat; }

  // Raw access; only meaningful for the matching kind.
  constexpr std::uint64_t as_u64() const noexcept { return u_; }
  constexpr std::int64_t as_i64() const noexcept { return i_; }
  constexpr double as_double() const noexcept { return d_; }
  // The value as a double whatever the kind (integers may round).
  constexpr double to_double() const noexcept {
    return kind_ == Kind::kUnsigned   ? static_cast<double>(u_)
           : kind_ == Kind::kNegative ? static_cast<double>(i_)
                                      : d_;
  }

  // Same kind and same value; floats compare numerically.
  friend constexpr bool operator==(const JsonNumber& a, const JsonNumber& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::kUnsigned:
        return a.u_ == b.u_;
      case Kind::kNegative:
        return a.i_ == b.i_;
      case Kind::kFloat:
        return a.d_ == b.d_;
    }
    return false;
  }

 private:
  constexpr JsonNumber(Kind k, std::uint64_t v) noexcept : kind_(k), u_(v) {}
  constexpr JsonNumber(Kind k, std::int64_t v) noexcept : kind_(k), i_(v) {}
  constexpr JsonNumber(Kind k, double v) noexcept : kind_(k), d_(v) {}

  Kind kind_;
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
  };
};

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue, crypto::SecretAllocator<JsonValue>>;
using JsonMembers = std::vector<JsonMember, crypto::SecretAllocator<JsonMember>>;

// Members sorted by the bytes of their names, names unique.
class JsonObject {
 public:
  JsonObject();
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const JsonMember* begin() const noexcept;
  const JsonMember* end() const noexcept;
  JsonMember* begin() noexcept;
  JsonMember* end() noexcept;

  const JsonValue* find(std::string_view name) const noexcept;
  JsonValue* find(std::string_view name) noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

  // Inserts or replaces the member, keeping the order.
  JsonValue& insert_or_assign(std::string_view name, JsonValue value);
  bool erase(std::string_view name);
  void clear() noexcept;
  void reserve(std::size_t n);

  // Adopts members in any order. Repeated names keep the last value when
  // `last_wins`, else the result is false and `members` is left as given.
  bool assign_unsorted(JsonMembers& members, bool last_wins);

  // Direct access for wiping and for builders that keep names sorted and
  // unique themselves.
  JsonMembers& members() noexcept { return members_; }
  const JsonMembers& members() const noexcept { return members_; }

 private:
  JsonMembers members_;
};

class JsonValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  explicit JsonValue(bool b) noexcept : v_(b) {}
  explicit JsonValue(JsonNumber n) noexcept : v_(n) {}
  explicit JsonValue(JsonString s) noexcept : v_(std::move(s)) {}
  explicit JsonValue(std::string_view s) : v_(JsonString(s)) {}
  explicit JsonValue(const char* s) : v_(JsonString(s)) {}
  explicit JsonValue(JsonArray a) noexcept : v_(std::move(a)) {}
  explicit JsonValue(JsonObject o) noexcept : v_(std::move(o)) {}

  static JsonValue from_u64(std::uint64_t v) noexcept { return JsonValue(JsonNumber::from_u64(v)); }
  static JsonValue from_i64(std::int64_t v) noexcept { return JsonValue(JsonNumber::from_i64(v)); }
  static JsonValue from_double(double v) noexcept { return JsonValue(JsonNumber::from_double(v)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::kNull; }
  bool is_bool() const noexcept { return kind() == Kind::kBool; }
  bool is_number() const noexcept { return kind() == Kind::kNumber; }
  bool is_string() const noexcept { return kind() == Kind::kString; }
  bool is_array() const noexcept { return kind() == Kind::kArray; }
  bool is_object() const noexcept { return kind() == Kind::kObject; }

  // Checked by the caller: each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const JsonNumber& as_number() const { return std::get<JsonNumber>(v_); }
  std::string_view as_string() const { return std::get<JsonString>(v_); }
  JsonString& string_storage() { return std::get<JsonString>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Null pointers when the kind differs.
  const JsonNumber* if_number() const noexcept { return std::get_if<JsonNumber>(&v_); }
  const JsonString* if_string() const noexcept { return std::get_if<JsonString>(&v_); }
  const JsonArray* if_array() const noexcept { return std::get_if<JsonArray>(&v_); }
  JsonArray* if_array() noexcept { return std::get_if<JsonArray>(&v_); }
  const JsonObject* if_object() const noexcept { return std::get_if<JsonObject>(&v_); }
  JsonObject* if_object() noexcept { return std::get_if<JsonObject>(&v_); }

  // The member of an object value; null when this is no object or lacks it.
  const JsonValue* find(std::string_view name) const noexcept {
    const JsonObject* o = if_object();
    return o ? o->find(name) : nullptr;
  }

  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

 private:
  std::variant<std::monostate, bool, JsonNumber, JsonString, JsonArray, JsonObject> v_;
};

struct JsonMember {
  JsonString name;
  JsonValue value;
};

// Deep copy; objects keep their members and order.
JsonValue clone_json_value(const JsonValue& value);

// Same kind and: equal booleans; numbers of the same kind and value; equal
// text bytes; arrays pairwise equal; objects with equal names and values.
bool json_values_equal(const JsonValue& a, const JsonValue& b) noexcept;

// Overwrites with zeros every text and member name in the tree (their whole
// storage), leaves texts empty and objects without members. Numbers and
// booleans are kept.
void zeroize_json_value(JsonValue& value) noexcept;
void zeroize_json_string(JsonString& text) noexcept;
// Wipes the value, then releases it.
void drop_zeroized_json_value(JsonValue&& value) noexcept;

}  // namespace tessaryn::json
