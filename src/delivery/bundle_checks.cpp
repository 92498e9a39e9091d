/*
 * Checks the parts of a bundle payload that tie it to this installation, to a moment in time and
 * to the bundle accepted before. The installation, capability and subscription checks each read
 * the payload on their own and report a code on the first mismatch. For rollback protection, a
 * floor record is built from the candidate's ids, revision and digests, then compared with the
 * stored one. Nothing is stored here: the caller gets the verdict and keeps the floor.
 */
#include "delivery/bundle_checks.h"

#include <array>
#include <string>
#include <string_view>

#include "delivery/delivery_codes.h"
#include "delivery/target_helpers.h"

namespace tessaryn::delivery {
namespace {

auto link_invalid() { return fail(std::string(codes::kBundleLinkInvalid)); }

// A missing member or one of another type counts as unequal, so callers need no separate shape
// check.
bool text_equals(const json::JsonValue& object, std::string_view name, std::string_view expected) {
  const json::JsonValue* member = object.find(name);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

// Replaces whatever error the date arithmetic gives with the caller's code, so a time that cannot
// be shifted is reported like any other bad member.
Result<DateTime> shifted_or(const DateTime& at, std::int64_t seconds, std::string_view code) {
  auto moved = add_seconds_to_datetime(at, seconds);
  if (!moved) return fail(std::string(code));
  return *moved;
}

}  // namespace

Result<void> check_bundle_installation_binding(const json::JsonValue& payload,
                                               const ResolvedTargetScope& scope) {
  const std::array<std::pair<std::string_view, std::string_view>, 4> ids = {{
      {"account_device_binding_id", scope.account_device_binding_id},
      {"installation_lineage_id", scope.installation_lineage_id},
      {"device_id", scope.device_id},
      {"installation_id", scope.installation_id},
  }};
  for (const auto& [name, expected] : ids) {
    if (!text_equals(payload, name, expected)) return link_invalid();
  }
  return {};
}

Result<void> check_bundle_client_capabilities(const json::JsonValue& payload,
                                              const DateTime& server_time,
                                              const DateTime& check_time) {
  const json::JsonValue* capabilities = payload.find("client_capabilities");
  if (capabilities == nullptr || !capabilities->is_object()) return link_invalid();
  const auto code = codes::kBundleLinkInvalid;
  const DateTime issued_at = TRY(read_rfc3339_member(*capabilities, "issued_at", code));
  const DateTime verified_until = TRY(read_rfc3339_member(*capabilities, "verified_until", code));
  const DateTime cache_until = TRY(read_rfc3339_member(*capabilities, "cache_until", code));
  if (issued_at != server_time) return link_invalid();
  // Both lifetimes must match exactly, not merely stay within a limit: issued at 12:00:00,
  // verified_until must be 12:15:00 the same day and cache_until 12:00:00 the next day.
  if (verified_until != TRY(shifted_or(issued_at, 900, code))) return link_invalid();
  if (cache_until != TRY(shifted_or(issued_at, 86400, code))) return link_invalid();
  // The window includes its start and excludes its end: with the times above, 12:14:59 passes and
  // 12:15:00 is refused.
  if (check_time < issued_at || !(check_time < verified_until)) return link_invalid();
  return {};
}

Result<void> check_bundle_subscription(const json::JsonValue& payload, const DateTime& check_time) {
  const json::JsonValue* subscription = payload.find("subscription");
  if (subscription == nullptr || !subscription->is_object()) return link_invalid();
  const json::JsonValue* state = subscription->find("state");
  if (state == nullptr || !state->is_string()) return link_invalid();
  const json::JsonValue* access = subscription->find("managed_access");
  if (access == nullptr || !access->is_bool()) return link_invalid();
  const auto inactive = [] { return fail(std::string(codes::kSubscriptionInactive)); };
  // Decided before the state's name is looked at, so a payload without access reports an inactive
  // subscription even if its state is unknown.
  if (!access->as_bool()) return inactive();

  const std::string_view name = state->as_string();
  const bool has_expiry = subscription->find("expires_at") != nullptr;
  std::optional<DateTime> expires_at;
  // Parsed before the state is judged, so a malformed expiry makes the link invalid even where the
  // state is inactive.
  if (has_expiry)
    expires_at = TRY(read_rfc3339_member(*subscription, "expires_at", codes::kBundleLinkInvalid));

  if (name == "inactive") return inactive();
  // Expiry rules differ by state: admin_override must not carry one, grace must, and active may go
  // without, in which case it has no end to check.
  if (name == "admin_override") {
    if (has_expiry) return link_invalid();
    return {};
  }
  if (name == "grace") {
    if (!has_expiry) return link_invalid();
  } else if (name != "active") {
    return link_invalid();
  }
  // The expiry instant is exclusive: access ends at it.
  if (expires_at && !(check_time < *expires_at)) return inactive();
  return {};
}

Result<BundleFloor> build_candidate_bundle_floor(const json::JsonValue& document,
                                                 const json::JsonValue& payload,
                                                 const ResolvedTargetScope& scope) {
  const json::JsonValue* bundle_id = payload.find("bundle_id");
  const json::JsonValue* revision = payload.find("bundle_revision");
  // The unsigned test has to come before as_u64 below; a negative or fractional revision is
  // reported as an incomplete bundle.
  if (bundle_id == nullptr || !bundle_id->is_string() || revision == nullptr ||
      !revision->is_number() || !revision->as_number().is_unsigned())
    return fail(std::string(codes::kBundleIncomplete));
  BundleFloor floor;
  floor.account_device_binding_id = scope.account_device_binding_id;
  floor.installation_lineage_id = scope.installation_lineage_id;
  floor.device_id = scope.device_id;
  floor.installation_id = scope.installation_id;
  floor.bundle_id = std::string(bundle_id->as_string());
  floor.bundle_revision = revision->as_number().as_u64();
  // Two digests, one of the payload alone and one of the whole document, so a change outside the
  // payload also alters the floor.
  floor.bundle_payload_digest = TRY(digest_target_json(payload));
  floor.bundle_digest = TRY(digest_target_json(document));
  return floor;
}

// True means the candidate is the very bundle already stored, false that it is new: either nothing
// is stored or its revision is higher. A floor that belongs to another installation is an error,
// not a fresh start.
Result<bool> check_bundle_floor(const BundleFloor* stored, const BundleFloor& candidate) {
  if (stored == nullptr) return false;
  if (stored->account_device_binding_id != candidate.account_device_binding_id ||
      stored->installation_lineage_id != candidate.installation_lineage_id ||
      stored->device_id != candidate.device_id ||
      stored->installation_id != candidate.installation_id)
    return link_invalid();
  // With revision 7 stored, 6 is refused as a step back, 7 passes only if the whole record is
  // equal, and 8 is accepted as new whatever its digests.
  if (candidate.bundle_revision < stored->bundle_revision)
    return fail(std::string(codes::kBundleDigestMismatch));
  if (candidate.bundle_revision == stored->bundle_revision) {
    if (*stored == candidate) return true;
    return fail(std::string(codes::kBundleDigestMismatch));
  }
  return false;
}

}  // namespace tessaryn::delivery
