#pragma once

// What every check of a catalog bundle shares: signed payloads, date-time
// members, the clock-skew allowance, digests, delivery modes and the catalog's
// scope keys. Each check reports exactly the code its caller hands it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/target_helpers.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

// How far ahead of `now` a signed item may say it was issued.
inline constexpr std::int64_t kClockSkewSeconds = 300;

// The object under `signed_transcript`.`payload`.
Result<const json::JsonValue*> signed_payload_of(const json::JsonValue& value,
                                                 std::string_view code);

// A member that is a text holding an RFC 3339 date-time.
inline Result<DateTime> read_timestamp_member(const json::JsonValue& object, std::string_view name,
                                              std::string_view code) {
  return read_rfc3339_member(object, name, code);
}

// `time` not later than `now` + 300 s.
Result<void> check_not_after_skew(const DateTime& time, const DateTime& now, std::string_view code);

// `value` + `seconds`; `code` outside the representable dates.
Result<DateTime> shifted_or(const DateTime& value, std::int64_t seconds, std::string_view code);

// The 43-character digest text of the value's canonical JSON.
Result<std::string> canonical_digest_or(const json::JsonValue& value, std::string_view code);

// The record's `delivery_mode` text; none for a missing record or member.
std::optional<std::string_view> delivery_mode_of(const json::JsonValue* record);

// The value of a member when it is an unsigned integer.
std::optional<std::uint64_t> unsigned_member(const json::JsonValue& object, std::string_view name);
// The value of a member when it is a text.
std::optional<std::string_view> text_member(const json::JsonValue& object, std::string_view name);
// The member is a text equal to `expected`.
bool text_member_is(const json::JsonValue& object, std::string_view name,
                    std::string_view expected);

// "binding={}|device={}" followed by "|member=", "|connection=" or "|catalog="
// and the item's id.
std::string member_scope_key(std::string_view binding, std::string_view device,
                             std::string_view member_id);
std::string connection_scope_key(std::string_view binding, std::string_view device,
                                 std::string_view connection_id);
std::string catalog_scope_key(std::string_view binding, std::string_view device,
                              std::string_view catalog_id);
// "device={}|installation={}", the key of an installation record.
std::string installation_key(std::string_view device, std::string_view installation);

}  // namespace tessaryn::delivery::catalog
