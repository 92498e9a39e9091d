/*
 * Checks JSON values, secret materials and host text for other code, answering through return
 * values and keeping no state between calls. The field set check exists in two forms: one returns
 * a pointer into the caller's value, the other calls it and returns a copy. Reading a secret goes
 * through a temporary JSON tree that is wiped before the function returns.
 */
#include "runtime/plugin_support.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "json/reader.h"
#include "base/text.h"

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

}  // namespace

// Recurses through array elements and member values and stops at the first hit. Only member names
// count, so a string value "password" passes.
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
  // With "host" required and "port" optional, an object with only "port" fails in this loop, and
  // one with "host" and "user" fails in the next.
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
  // The copy stays usable after the value it came from is gone, unlike the pointer.
  return *object;
}

Result<crypto::SecretString> read_secret_string_field(const TargetMaterial& material,
                                                      std::string_view name) {
  const std::string_view text = material.secret.view();
  if (!text::is_valid_utf8(text)) return fail(kManagedEngineNotAvailable);
  auto parsed = json::parse_secret_json(text);
  if (!parsed) return fail(kManagedEngineNotAvailable);
  // Starts as a failure, so a missing or non-string member needs no early return and still reaches
  // the wipe below. The member's text lives in the parsed tree and must be taken before that.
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
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control character
    // in the comparison with 0x20.
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
  }
  // ASCII white space is already refused above; this finds the other kinds.
  return text::trim_white_space(text).size() == text.size();
}

}  // namespace tessaryn::runtime
