/*
 * Reads members, numbers, times and random bytes so that callers need no checks of their own.
 * Lookups do not fail but yield null, which the typed readers then refuse with a code; callers can
 * therefore chain a lookup and a reader and pass the failure on through `TRY`.
 */
#include "admission/admission_values.h"

#include <cmath>
#include <vector>

#include "crypto/base64.h"
#include "json/canonical.h"

namespace tessaryn::admission {

std::unexpected<std::string> refuse(journal::JournalCommitOutcome outcome) {
  return refuse(journal::outcome_code_text(outcome));
}

// The reference points into `value`, which must outlive it; an empty path gives `value` itself.
const json::JsonValue& member_at(const json::JsonValue& value,
                                 std::initializer_list<std::string_view> path) {
  // Static, so that the reference returned for a missing member stays valid after the call.
  static const json::JsonValue kNull;
  const json::JsonValue* current = &value;
  for (const std::string_view name : path) {
    current = current->find(name);
    if (current == nullptr) return kNull;
  }
  return *current;
}

json::JsonValue copy_at(const json::JsonValue& value,
                        std::initializer_list<std::string_view> path) {
  return json::clone_json_value(member_at(value, path));
}

void put_text(json::JsonObject& object, std::string_view name, std::string_view text) {
  object.insert_or_assign(name, json::JsonValue(text));
}

// The type is tested first, so null or the number 1 never equals a text such as "1".
bool is_text(const json::JsonValue& value, std::string_view expected) {
  return value.is_string() && value.as_string() == expected;
}

Result<std::string> admission_value_digest(const json::JsonValue& value) {
  auto canonical = json::canonical_json(value);
  if (!canonical) return refuse(codes::kResponseInvalid);
  return json::sha256_base64url(*canonical);
}

Result<std::uint64_t> read_authority_revision(const json::JsonValue& object) {
  const json::JsonNumber* number = member_at(object, {"authority_revision"}).if_number();
  // A missing revision arrives here as null, is no number and is refused.
  if (number == nullptr || number->is_negative()) return refuse(codes::kResponseInvalid);
  // Returned without going through a double, which would turn 9007199254740993 into
  // 9007199254740992.
  if (number->is_unsigned()) return number->as_u64();
  // 7.0 holds an unsigned integer as well as 7 does.
  const double value = number->as_double();
  // The upper bound is 2^64 and excluded, because converting a double outside the range is
  // undefined. The negated form also refuses NaN, and 7.5 fails as its floor is 7.
  if (!(value >= 0 && value < 18446744073709551616.0) || std::floor(value) != value)
    return refuse(codes::kResponseInvalid);
  return static_cast<std::uint64_t>(value);
}

std::optional<AdmissionKind> requested_kind_from_str(std::string_view text) {
  // Compares with the same names that the challenge writes, so reading and writing a kind cannot
  // drift apart.
  for (AdmissionKind kind :
       {AdmissionKind::kEnrollment, AdmissionKind::kPrepare, AdmissionKind::kEnforce}) {
    if (journal::admission_kind_name(kind) == text) return kind;
  }
  return std::nullopt;
}

Result<std::string> random_prefixed_id(std::string_view prefix, std::size_t byte_count,
                                       journal::RandomSource& random) {
  std::vector<std::uint8_t> bytes(byte_count);
  // Stops before encoding, so a buffer the source did not fill never becomes an id. When filled,
  // 16 bytes give 22 characters and 32 give 43.
  if (auto filled = random.fill_random(bytes); !filled) return refuse(filled.error());
  return std::string(prefix) + crypto::encode_base64url(bytes);
}

Result<AdmissionNow> read_admission_now(const journal::Clock& clock) {
  // Text and instant come from a single reading and so name the same moment.
  auto text = clock.now_timestamp();
  if (!text) return refuse(codes::kStateUnavailable);
  auto instant = parse_rfc3339(*text);
  if (!instant) return refuse(codes::kResponseInvalid);
  return AdmissionNow{std::move(*text), *instant};
}

Result<std::string> format_admission_timestamp(DateTime value) {
  auto text = format_rfc3339_utc(value);
  if (!text) return refuse(codes::kResponseInvalid);
  return std::move(*text);
}

Result<DateTime> read_admission_time(const json::JsonValue& value) {
  if (!value.is_string()) return refuse(codes::kResponseInvalid);
  auto instant = parse_rfc3339(value.as_string());
  if (!instant) return refuse(codes::kResponseInvalid);
  return *instant;
}

}  // namespace tessaryn::admission
