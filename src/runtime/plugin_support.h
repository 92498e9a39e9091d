#pragma once

// Checks shared by the target-only plugins and by the reader of decrypted
// credential-target payloads.

#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "crypto/secret.h"
#include "json/value.h"
#include "runtime/managed_delivery_types.h"

namespace tessaryn::runtime {

// The one code every plugin failure reaches the client with.
inline constexpr char kManagedEngineNotAvailable[] = "MANAGED_ENGINE_NOT_AVAILABLE";

// True when the value holds, at any depth, a member named exactly "uuid",
// "username", "password", "passphrase" or "private_key". Secrets travel only
// as materials, never inside a node spec.
bool json_has_credential_field(const json::JsonValue& value) noexcept;

// The object itself when it holds every required name and no name outside the
// required and optional ones; null otherwise (also for a value that is no
// object).
const json::JsonObject* object_with_field_set(
    const json::JsonValue& value, std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> optional = {});

// The value must be an object holding every required name and no name outside
// the required and optional ones; then a copy of its members. Nothing
// otherwise: the caller reports its own outcome.
std::optional<json::JsonObject> check_object_field_set(
    const json::JsonValue& value, std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> optional = {});

// The string member `name` of the material's secret JSON object. The parsed
// tree is wiped whatever the outcome; the caller wipes the returned text
// (SecretString does so when released). Every failure is
// MANAGED_ENGINE_NOT_AVAILABLE.
Result<crypto::SecretString> read_secret_string_field(const TargetMaterial& material,
                                                      std::string_view name);

// 1 to 253 bytes, no Unicode white space at either end, and no byte 0x00 to
// 0x20, 0x7F, "/" or "\". Other bytes, non-ASCII ones too, pass.
bool is_plain_host_text(std::string_view text) noexcept;

}  // namespace tessaryn::runtime
