/*
 * Small helpers that read JSON members, shift times, digest values and build record keys for the
 * catalog checks. Those that return a Result take the caller's error code, so one check can report
 * differently by context, while the optional readers leave the choice of error to the caller.
 */
#include "delivery/catalog/shared_checks.h"

#include <fmt/format.h>

#include "delivery/catalog/catalog_codes.h"
#include "json/canonical.h"

namespace tessaryn::delivery::catalog {

// Only the shape is checked here, not the signature. The pointer leads into value, which must
// outlive it.
Result<const json::JsonValue*> signed_payload_of(const json::JsonValue& value,
                                                 std::string_view code) {
  const json::JsonValue* transcript = value.find("signed_transcript");
  if (transcript == nullptr || !transcript->is_object()) return code_error(code);
  const json::JsonValue* payload = transcript->find("payload");
  if (payload == nullptr || !payload->is_object()) return code_error(code);
  return payload;
}

Result<void> check_not_after_skew(const DateTime& time, const DateTime& now,
                                  std::string_view code) {
  const DateTime limit = TRY(shifted_or(now, kClockSkewSeconds, code));
  // A time exactly at the limit passes. Only the future is bounded, so an old time passes too.
  if (time > limit) return code_error(code);
  return ok();
}

Result<DateTime> shifted_or(const DateTime& value, std::int64_t seconds, std::string_view code) {
  auto moved = add_seconds_to_datetime(value, seconds);
  if (!moved) return code_error(code);
  return *moved;
}

Result<std::string> canonical_digest_or(const json::JsonValue& value, std::string_view code) {
  // Hashing the canonical form keeps differences in layout from changing the digest.
  auto canonical = json::canonical_json(value);
  if (!canonical) return code_error(code);
  return json::sha256_base64url(*canonical);
}

std::optional<std::string_view> delivery_mode_of(const json::JsonValue* record) {
  // A null record and one without a text mode give the same empty result.
  if (record == nullptr) return std::nullopt;
  return text_member(*record, "delivery_mode");
}

std::optional<std::uint64_t> unsigned_member(const json::JsonValue& object, std::string_view name) {
  const json::JsonValue* member = object.find(name);
  if (member == nullptr) return std::nullopt;
  const json::JsonNumber* number = member->if_number();
  // A negative number, or digits held as text, counts as absent.
  if (number == nullptr || !number->is_unsigned()) return std::nullopt;
  return number->as_u64();
}

std::optional<std::string_view> text_member(const json::JsonValue& object, std::string_view name) {
  const json::JsonValue* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  // The view points into object and must not outlive it.
  return member->as_string();
}

bool text_member_is(const json::JsonValue& object, std::string_view name,
                    std::string_view expected) {
  const auto text = text_member(object, name);
  // An absent member never matches, even when expected is empty.
  return text && *text == expected;
}

// The last label keeps member, connection and catalog keys apart when their ids are equal.
std::string member_scope_key(std::string_view binding, std::string_view device,
                             std::string_view member_id) {
  return fmt::format("binding={}|device={}|member={}", binding, device, member_id);
}

std::string connection_scope_key(std::string_view binding, std::string_view device,
                                 std::string_view connection_id) {
  return fmt::format("binding={}|device={}|connection={}", binding, device, connection_id);
}

std::string catalog_scope_key(std::string_view binding, std::string_view device,
                              std::string_view catalog_id) {
  // For b1, d1 and c1 this gives "binding=b1|device=d1|catalog=c1". Changing the format would hide
  // stored routing floors, and check_routing_version accepts any version when none is found.
  return fmt::format("binding={}|device={}|catalog={}", binding, device, catalog_id);
}

std::string installation_key(std::string_view device, std::string_view installation) {
  return fmt::format("device={}|installation={}", device, installation);
}

}  // namespace tessaryn::delivery::catalog
