#include "runtime/plugin_support.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "json/reader.h"
#include "json/utf.h"

namespace tessaryn::runtime {

namespace {

constexpr std::array<std::string_view, 5> kCredentialFieldNames = {"uuid", "username", "password",
                                                                   "passphrase", "private_key"};

bool is_credential_field_name(std::string_view name) {
  return std::find(kCredentialFieldNames.begin(), kCredentialFieldNames.end(), name) !=
         kCredentialFieldNames.end();
}

bool contains_name(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed sequence (its length already checked).
char32_t decode(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(sequence[i]); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    case 3:
      return ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    default:
      return ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) |
             (byte(3) & 0x3Fu);
  }
}

bool starts_with_white_space(std::string_view text) {
  const std::size_t length = json::utf::utf8_sequence_length(text);
  return length != 0 && is_white_space(decode(text.substr(0, length)));
}

bool ends_with_white_space(std::string_view text) {
  // The last sequence starts at most three continuation bytes before the end.
  for (std::size_t back = 1; back <= std::min<std::size_t>(4, text.size()); ++back) {
    const std::string_view tail = text.substr(text.size() - back);
    if ((static_cast<std::uint8_t>(tail[0]) & 0xC0u) == 0x80u) continue;
    return json::utf::utf8_sequence_length(tail) == back && is_white_space(decode(tail));
  }
  return false;
}

}  // namespace

bool json_has_credential_field(const json::JsonValue& value) noexcept {
  if (const json::JsonArray* array = value.if_array()) {
    return std::any_of(array->begin(), array->end(), [](const json::JsonValue& element) {
      return json_has_credential_field(element);
    });
  }
  if (const json::JsonObject* object = value.if_object()) {
    return std::any_of(object->begin(), object->end(), [](const json::JsonMember& member) {
      return is_credential_field_name(member.name) || json_has_credential_field(member.value);
    });
  }
  return false;
}

const json::JsonObject* object_with_field_set(const json::JsonValue& value,
                                              std::initializer_list<std::string_view> required,
                                              std::initializer_list<std::string_view> optional) {
  const json::JsonObject* object = value.if_object();
  if (object == nullptr) return nullptr;
  for (const std::string_view name : required) {
    if (!object->contains(name)) return nullptr;
  }
  for (const json::JsonMember& member : *object) {
    if (!contains_name(required, member.name) && !contains_name(optional, member.name)) {
      return nullptr;
    }
  }
  return object;
}

std::optional<json::JsonObject> check_object_field_set(
    const json::JsonValue& value, std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> optional) {
  const json::JsonObject* object = object_with_field_set(value, required, optional);
  if (object == nullptr) return std::nullopt;
  return *object;
}

Result<crypto::SecretString> read_secret_string_field(const TargetMaterial& material,
                                                      std::string_view name) {
  const std::string_view text = material.secret.view();
  if (!json::utf::is_valid_utf8(text)) return fail(kManagedEngineNotAvailable);
  auto parsed = json::parse_secret_json(text);
  if (!parsed) return fail(kManagedEngineNotAvailable);
  Result<crypto::SecretString> field = fail(kManagedEngineNotAvailable);
  if (const json::JsonValue* member = parsed->find(name);
      member != nullptr && member->is_string()) {
    field = crypto::SecretString(member->as_string());
  }
  json::drop_zeroized_json_value(std::move(*parsed));
  return field;
}

bool is_plain_host_text(std::string_view text) noexcept {
  if (text.empty() || text.size() > 253) return false;
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
  }
  // ASCII white space is already refused above; this finds the other kinds.
  return !starts_with_white_space(text) && !ends_with_white_space(text);
}

}  // namespace tessaryn::runtime
