/*
 * Checks a signed routing snapshot and turns it into the floor record that later snapshots are
 * measured against. verify_routing_snapshot first settles the time window and the signature, then
 * walks the connections and their members against the manifest and envelope indexes, and last
 * compares version and digest with the stored floor. The smaller functions keep no state between
 * calls. The first failure ends the work, and its code separates a malformed snapshot from one
 * that disagrees with the bundle.
 */
#include "delivery/catalog/routing_snapshot.h"

#include <array>
#include <tuple>
#include <unordered_set>

#include "admission/profile_trust.h"
#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/shared_checks.h"

namespace tessaryn::delivery::catalog {

namespace {

// A name's position becomes its enum value through the cast in parse_retryable_failure, so the
// order here must follow RetryableFailure. Moving a name would also change which lists count as
// sorted.
constexpr std::array<std::string_view, 6> kFailureNames = {
    "connect_timeout",    "handshake_timeout",   "network_unreachable",
    "remote_unavailable", "engine_start_failed", "early_transport_failure"};

}  // namespace

Result<RetryableFailure> parse_retryable_failure(const json::JsonValue& value) {
  if (!value.is_string()) return code_error(kRoutingSignatureInvalid);
  for (std::size_t i = 0; i < kFailureNames.size(); ++i) {
    if (value.as_string() == kFailureNames[i]) return static_cast<RetryableFailure>(i);
  }
  return code_error(kRoutingSignatureInvalid);
}

Result<void> check_retryable_failures(const json::JsonValue& member_route) {
  const json::JsonValue* failures = member_route.find("retryable_failures");
  if (failures == nullptr || !failures->is_array()) return code_error(kRoutingSignatureInvalid);
  std::optional<RetryableFailure> previous;
  for (const json::JsonValue& element : failures->as_array()) {
    const RetryableFailure failure = TRY(parse_retryable_failure(element));
    // Strictly rising positions rule out repeats as well: connect_timeout (0) then
    // network_unreachable (2) passes, while the reverse, or one name twice, fails. An empty array
    // passes.
    if (previous && !(*previous < failure)) return code_error(kRoutingSignatureInvalid);
    previous = failure;
  }
  return ok();
}

std::size_t count_enabled_members(const json::JsonArray& members) {
  std::size_t enabled = 0;
  for (const json::JsonValue& member : members) {
    const json::JsonValue* flag = member.find("enabled");
    // A missing or non-boolean flag counts as not enabled and raises no error.
    if (flag != nullptr && flag->is_bool() && flag->as_bool()) ++enabled;
  }
  return enabled;
}

// Tuples compare left to right, so member_id decides only when both orders tie. (1, 2, "b")
// followed by (1, 3, "a") is in order and gives false; equal keys give true and so are refused by
// the caller.
bool route_member_not_after(const RouteMemberKey& previous, const RouteMemberKey& current) {
  return std::tie(previous.group_order, previous.member_order, previous.member_id) >=
         std::tie(current.group_order, current.member_order, current.member_id);
}

Result<void> check_routing_version(std::uint64_t routing_version, std::string_view digest,
                                   const json::JsonValue* stored) {
  // Without a stored floor there is nothing to fall behind, so any version is accepted.
  if (stored == nullptr) return ok();
  const auto stored_version = unsigned_member(*stored, "routing_version");
  if (!stored_version) return code_error(kStateUnavailable);
  if (routing_version < *stored_version) return code_error(kRoutingVersionReplay);
  // With 7 stored, 6 is a replay, 8 passes whatever its digest, and 7 passes only with the same
  // digest, so an unchanged snapshot can be checked again.
  if (routing_version == *stored_version && !text_member_is(*stored, "routing_digest", digest))
    return code_error(kRoutingVersionConflict);
  return ok();
}

Result<json::JsonValue> verify_routing_snapshot(const json::JsonValue& snapshot,
                                                const json::JsonValue& keyset_payload,
                                                const ManagedDeliveryJournalContext& context,
                                                const DateTime& now, std::string_view catalog_id,
                                                const ManifestIndex& manifests,
                                                const EnvelopeIndex& envelopes) {
  const json::JsonValue* payload = TRY(signed_payload_of(snapshot, kRoutingSignatureInvalid));
  if (payload->as_object().empty()) return code_error(kRoutingSignatureInvalid);
  const DateTime issued_at =
      TRY(read_timestamp_member(*payload, "issued_at", kRoutingSignatureInvalid));
  const DateTime expires_at =
      TRY(read_timestamp_member(*payload, "expires_at", kRoutingSignatureInvalid));
  const DateTime grace_until =
      TRY(read_timestamp_member(*payload, "offline_grace_until", kRoutingSignatureInvalid));
  // Both ends are fixed offsets from issued_at, compared for equality: issued at 12:00:00, it must
  // expire at 12:15:00 and end its grace at 12:00:00 the next day.
  if (TRY(shifted_or(issued_at, 900, kRoutingSignatureInvalid)) != expires_at ||
      TRY(shifted_or(issued_at, 86400, kRoutingSignatureInvalid)) != grace_until)
    return code_error(kRoutingSignatureInvalid);
  TRY(check_not_after_skew(issued_at, now, kRoutingSignatureInvalid));
  // The end is exclusive, so a snapshot is already expired when now equals expires_at. The grace
  // time does not extend this test.
  if (!(now < expires_at)) return code_error(kRoutingExpired);
  // The time handed to the keyset check is issued_at, not now.
  TRY(admission::verify_keyset_signed_object(snapshot, keyset_payload, issued_at,
                                             kRoutingSignatureInvalid));
  const auto snapshot_catalog = text_member(*payload, "catalog_id");
  if (!snapshot_catalog) return code_error(kRoutingSignatureInvalid);
  if (*snapshot_catalog != catalog_id) return code_error(kBundleLinkInvalid);

  const json::JsonValue* connections = payload->find("connections");
  if (connections == nullptr || !connections->is_array())
    return code_error(kRoutingSignatureInvalid);
  // These sets hold views into the snapshot's own text, not copies. They span all routes, which is
  // what catches a member or group used by two connections.
  std::unordered_set<std::string_view> seen_connections;
  std::unordered_set<std::string_view> seen_members;
  std::unordered_set<std::uint64_t> taken_groups;
  std::string_view previous_connection;
  for (const json::JsonValue& route : connections->as_array()) {
    const auto connection_id = text_member(route, "connection_id");
    if (!connection_id) return code_error(kRoutingSignatureInvalid);
    const bool first_route = seen_connections.empty();
    // Ids must rise strictly from route to route; the first has no predecessor and skips the
    // comparison. The insert also feeds the count compared after the loop.
    if ((!first_route && !(previous_connection < *connection_id)) ||
        !seen_connections.insert(*connection_id).second)
      return code_error(kBundleLinkInvalid);
    const auto manifest = manifests.find(std::string(*connection_id));
    if (manifest == manifests.end()) return code_error(kBundleLinkInvalid);
    previous_connection = *connection_id;

    const json::JsonValue* members = route.find("members");
    if (members == nullptr || !members->is_array()) return code_error(kRoutingSignatureInvalid);
    const json::JsonArray& list = members->as_array();
    if (list.size() != manifest->second.member_count) return code_error(kBundleLinkInvalid);
    const std::size_t enabled_count = count_enabled_members(list);
    const json::JsonValue* enabled = route.find("enabled");
    const auto max_attempts = unsigned_member(route, "max_attempts");
    if (enabled == nullptr || !enabled->is_bool() || !max_attempts)
      return code_error(kRoutingSignatureInvalid);
    // The route flag must agree with its members: on needs at least one enabled, off needs none.
    // With two of three members enabled, max_attempts may be 2 but not 3. The empty test must stay
    // ahead of list.front() below.
    if ((enabled->as_bool() && enabled_count == 0) || (!enabled->as_bool() && enabled_count > 0) ||
        (enabled->as_bool() && *max_attempts > enabled_count) || list.empty())
      return code_error(kBundleLinkInvalid);

    // The first member sets the group for the whole route; the others must repeat it, and no other
    // route may take it.
    const auto group = unsigned_member(list.front(), "group_order");
    if (!group) return code_error(kRoutingSignatureInvalid);
    if (!taken_groups.insert(*group).second) return code_error(kBundleLinkInvalid);

    std::unordered_set<std::uint64_t> member_orders;
    std::optional<RouteMemberKey> previous;
    for (const json::JsonValue& member : list) {
      const auto member_id = text_member(member, "member_id");
      const auto member_order = unsigned_member(member, "member_order");
      if (!member_id || !member_order) return code_error(kRoutingSignatureInvalid);
      // The key borrows the route's group before the member's own is read; the equality test just
      // below makes the two the same.
      const RouteMemberKey key{*group, *member_order, *member_id};
      if (previous && route_member_not_after(*previous, key)) return code_error(kBundleLinkInvalid);
      previous = key;
      const auto member_group = unsigned_member(member, "group_order");
      if (!member_group) return code_error(kRoutingSignatureInvalid);
      if (*member_group != *group) return code_error(kBundleLinkInvalid);
      // The key order alone would let (5, 1, "a") and (5, 1, "b") through, since the ids differ;
      // the set of member orders refuses that tie.
      if (!member_orders.insert(*member_order).second || !seen_members.insert(*member_id).second)
        return code_error(kBundleLinkInvalid);
      TRY(check_retryable_failures(member));

      const auto transport = manifest->second.member_transports.find(std::string(*member_id));
      const auto envelope = envelopes.find(std::string(*member_id));
      if (transport == manifest->second.member_transports.end() || envelope == envelopes.end() ||
          transport->second != envelope->second.transport)
        return code_error(kBundleLinkInvalid);
      // The generation must match exactly: when the envelope holds 3, a route asking for 2 or 4 is
      // refused.
      const auto generation = unsigned_member(member, "required_credential_generation");
      if (!generation) return code_error(kRoutingSignatureInvalid);
      if (*generation != envelope->second.credential_generation)
        return code_error(kBundleLinkInvalid);
    }
  }
  // Every route matched a distinct manifest and every member a distinct envelope, so equal sizes
  // prove none was left without a route. Two manifests with one route fail here.
  if (seen_connections.size() != manifests.size() || seen_members.size() != envelopes.size())
    return code_error(kBundleLinkInvalid);

  const auto routing_version = unsigned_member(*payload, "routing_version");
  if (!routing_version) return code_error(kRoutingSignatureInvalid);
  // The digest covers the whole snapshot, not just its payload.
  std::string digest = TRY(canonical_digest_or(snapshot, kRoutingSignatureInvalid));
  const std::string key =
      catalog_scope_key(context.account_device_binding_id, context.device_id, catalog_id);
  // routing_floors must not be null here.
  TRY(check_routing_version(*routing_version, digest, context.routing_floors->find(key)));

  // This record is only returned, not stored. check_routing_version reads back its routing_version
  // and routing_digest, so those names must stay the same in both places.
  json::JsonObject floor;
  floor.insert_or_assign("account_device_binding_id",
                         json::JsonValue(context.account_device_binding_id));
  floor.insert_or_assign("device_id", json::JsonValue(context.device_id));
  floor.insert_or_assign("catalog_id", json::JsonValue(catalog_id));
  floor.insert_or_assign("routing_version", json::JsonValue::from_u64(*routing_version));
  floor.insert_or_assign("routing_digest", json::JsonValue(digest));
  return json::JsonValue(std::move(floor));
}

}  // namespace tessaryn::delivery::catalog
