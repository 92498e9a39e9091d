#pragma once

// Helpers the credential-target checks share: the digest of a JSON value,
// RFC 3339 members read with the caller's code and written back, and the
// supported credential contracts.

#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "json/value.h"

namespace tessaryn::delivery {

// The 43-character digest text of the canonical JSON; "CREDENTIAL_TARGET_ENVELOPE_INVALID".
Result<std::string> digest_target_json(const json::JsonValue& value);

// A present text member that parses as an RFC 3339 date-time, else `code`.
Result<DateTime> read_rfc3339_member(const json::JsonValue& object, std::string_view name,
                                     std::string_view code);

// "YYYY-MM-DDTHH:MM:SSZ"; "CREDENTIAL_TARGET_ENVELOPE_INVALID" outside the years 0000 to 9999.
Result<std::string> format_rfc3339_text(const DateTime& value);

bool is_supported_credential_contract(std::string_view contract_id);

// Some object element of either array has a text `credential_contract_id`
// that is not supported; other elements are passed over.
bool any_unsupported_credential_contract(const json::JsonArray* first,
                                         const json::JsonArray* second);

}  // namespace tessaryn::delivery
