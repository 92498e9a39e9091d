/*
 * Stateless helpers for the credential-target checks. digest_target_json and format_rfc3339_text
 * turn a failure into kEnvelopeInvalid, while read_rfc3339_member reports the code its caller
 * passes. The two contract functions answer with a plain bool and leave the choice of code to the
 * caller.
 */
#include "delivery/target_helpers.h"

#include <array>

#include "delivery/delivery_codes.h"
#include "json/canonical.h"

namespace tessaryn::delivery {

Result<std::string> digest_target_json(const json::JsonValue& value) {
  auto canonical = json::canonical_json(value);
  if (!canonical) return fail(std::string(codes::kEnvelopeInvalid));
  return json::sha256_base64url(*canonical);
}

Result<DateTime> read_rfc3339_member(const json::JsonValue& object, std::string_view name,
                                     std::string_view code) {
  const json::JsonValue* member = object.find(name);
  if (member == nullptr || !member->is_string()) return fail(std::string(code));
  auto parsed = parse_rfc3339(member->as_string());
  if (!parsed) return fail(std::string(code));
  return *parsed;
}

Result<std::string> format_rfc3339_text(const DateTime& value) {
  auto text = format_rfc3339_utc(value);
  if (!text) return fail(std::string(codes::kEnvelopeInvalid));
  return std::move(*text);
}

// Exact, case-sensitive match. check_target_material_shape knows a shape for these same five ids,
// so an id added only here would still be refused there with kKindUnsupported.
bool is_supported_credential_contract(std::string_view contract_id) {
  static constexpr std::array<std::string_view, 5> kSupported = {
      "ssh-password-v2", "socks5-user-pass-v2", "naive-basic-auth-v2", "trust-tunnel-user-pass-v2",
      "vless-uuid-v2"};
  for (std::string_view supported : kSupported) {
    if (contract_id == supported) return true;
  }
  return false;
}

bool any_unsupported_credential_contract(const json::JsonArray* first,
                                         const json::JsonArray* second) {
  // A null pointer stands for an absent array, so with both null the answer is false.
  for (const json::JsonArray* array : {first, second}) {
    if (array == nullptr) continue;
    for (const json::JsonValue& element : *array) {
      const json::JsonValue* id = element.find("credential_contract_id");
      if (id != nullptr && id->is_string() && !is_supported_credential_contract(id->as_string()))
        return true;
    }
  }
  return false;
}

}  // namespace tessaryn::delivery
