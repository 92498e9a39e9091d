/*
 * Turns a catalog bundle, a connection id and the user's local policy into the ordered list of
 * members that may be tried. The bundle is verified against the journal first, and everything
 * later is read from that verified copy. The connection id then picks one manifest and one route,
 * which are joined by member id: the route gives order, attempt limit and retryable failures, the
 * manifest gives capabilities and transport. Members that are disabled, not selectable, at odds
 * with the policy or on a transport not run here are skipped, while malformed data ends the whole
 * call with an error code.
 */
#include "delivery/catalog/connection_plan.h"

#include <optional>

#include "delivery/catalog/bundle_verification.h"
#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/routing_snapshot.h"
#include "delivery/catalog/shared_checks.h"

namespace tessaryn::delivery::catalog {

namespace {

// A missing value or one of another kind counts as false, so a flag read this way turns its member
// or connection off instead of reporting malformed data.
bool is_true(const json::JsonValue* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

bool is_empty_array(const json::JsonValue& value) {
  return value.is_array() && value.as_array().empty();
}

// A member that must be there with the kind `check` asks for.
template <class Check>
Result<const json::JsonValue*> policy_member(const json::JsonValue& object, std::string_view name,
                                             Check check) {
  // Missing and wrong kind give the same error, so callers can use the typed accessor on the
  // result without testing it again.
  const json::JsonValue* member = object.find(name);
  if (member == nullptr || !check(*member)) return code_error(kReferenceRequired);
  return member;
}
const auto kText = [](const json::JsonValue& v) { return v.is_string(); };
const auto kArray = [](const json::JsonValue& v) { return v.is_array(); };
const auto kBool = [](const json::JsonValue& v) { return v.is_bool(); };
const auto kObject = [](const json::JsonValue& v) { return v.is_object(); };

// Default means source "profile", route "vpn" and no upstreams. The first difference settles the
// answer, so with another source the route and upstreams are not looked at, not even for their
// kind.
Result<bool> dns_is_default(const json::JsonValue& dns) {
  const json::JsonValue* source = TRY(policy_member(dns, "source", kText));
  if (source->as_string() != "profile") return false;
  const json::JsonValue* route = TRY(policy_member(dns, "route", kText));
  if (route->as_string() != "vpn") return false;
  const json::JsonValue* upstreams = TRY(policy_member(dns, "upstreams", kArray));
  return upstreams->as_array().empty();
}

// Default means disabled, mode "allow" and both lists empty. As with DNS, an enabled split returns
// false before its mode and lists are read.
Result<bool> split_is_default(const json::JsonValue& split) {
  const json::JsonValue* enabled = TRY(policy_member(split, "enabled", kBool));
  if (enabled->as_bool()) return false;
  const json::JsonValue* mode = TRY(policy_member(split, "mode", kText));
  if (mode->as_string() != "allow") return false;
  const json::JsonValue* domains = TRY(policy_member(split, "domains", kArray));
  if (!domains->as_array().empty()) return false;
  const json::JsonValue* applications = TRY(policy_member(split, "applications", kArray));
  return is_empty_array(*applications);
}

// Unlike is_true, a missing flag is an error here and not a plain "no"; the manifest gets the
// blame because the capabilities come from it.
Result<bool> capability(const json::JsonValue& capabilities, std::string_view name) {
  const json::JsonValue* flag = capabilities.find(name);
  if (flag == nullptr || !flag->is_bool()) return code_error(kManifestSignatureInvalid);
  return flag->as_bool();
}

// An empty result is no error: the caller skips the member and remembers that it met a transport
// it cannot run.
std::optional<ipc::TransportKind> planned_transport(std::string_view transport) {
  if (transport == "naive") return ipc::TransportKind::naive;
  if (transport == "trust_tunnel") return ipc::TransportKind::trust_tunnel;
  if (transport == "caskline") return ipc::TransportKind::caskline;
  return std::nullopt;
}

// The first element whose `name` is the text `id`.
const json::JsonValue* find_by_id(const json::JsonArray& list, std::string_view name,
                                  std::string_view id) {
  for (const json::JsonValue& element : list) {
    if (text_member_is(element, name, id)) return &element;
  }
  return nullptr;
}

// Returns the whole manifest, not its payload, so that the caller can fetch the payload through
// signed_payload_of with the manifest's own error code. Manifests without a transcript or payload
// are passed over.
const json::JsonValue* find_manifest_payload(const json::JsonArray& manifests,
                                             std::string_view connection_id) {
  for (const json::JsonValue& manifest : manifests) {
    const json::JsonValue* transcript = manifest.find("signed_transcript");
    const json::JsonValue* payload = transcript ? transcript->find("payload") : nullptr;
    if (payload != nullptr && text_member_is(*payload, "connection_id", connection_id))
      return &manifest;
  }
  return nullptr;
}

}  // namespace

// A part of the policy that differs from its default needs the matching edit capability. With
// edit_dns false, a DNS source other than "profile" rules the member out; with edit_dns true the
// same policy moves on to the split check.
Result<bool> local_policy_allowed(const json::JsonValue& local_policy,
                                  const json::JsonValue& capabilities) {
  const json::JsonValue* dns = TRY(policy_member(local_policy, "dns", kObject));
  const json::JsonValue* split = TRY(policy_member(local_policy, "split", kObject));
  // Both defaults are worked out before a capability is read, so a malformed policy fails even for
  // a member that may edit everything.
  const bool default_dns = TRY(dns_is_default(*dns));
  const bool default_split = TRY(split_is_default(*split));
  const json::JsonValue* lan_bypass = TRY(policy_member(local_policy, "lan_bypass", kBool));

  if (!TRY(capability(capabilities, "edit_dns")) && !default_dns) return false;
  if (!TRY(capability(capabilities, "edit_split")) && !default_split) return false;
  // LAN bypass has no separate default test: off is the default, so without the capability the
  // answer is simply whether it is off.
  if (TRY(capability(capabilities, "edit_lan_bypass"))) return true;
  return !lan_bypass->as_bool();
}

Result<ManagedConnectionPlan> resolve_managed_connection(const ManagedBundleVerifier& verifier,
                                                         std::string_view bundle_bytes,
                                                         std::string_view connection_id,
                                                         const json::JsonValue& local_policy,
                                                         const journal::ProtectedJournal& journal,
                                                         const DateTime& now) {
  // Must come first and must stay alive to the end: the JSON pointers below point into this
  // object. The plan itself copies what it keeps.
  const VerifiedManagedBundle verified =
      TRY(verify_accepted_managed_bundle(verifier, bundle_bytes, journal, now));
  if (!verifier.local_policy.is_valid(local_policy)) return code_error(kReferenceRequired);
  const json::JsonValue* payload = verified.bundle.find("signed_transcript");
  payload = payload != nullptr ? payload->find("payload") : nullptr;
  if (payload == nullptr || !payload->is_object()) return code_error(kBundleIncomplete);

  const json::JsonValue* manifests = payload->find("connection_manifests");
  if (manifests == nullptr || !manifests->is_array()) return code_error(kBundleIncomplete);
  // An empty list is well formed but cannot hold the connection, hence the same code as an unknown
  // connection id below.
  if (manifests->as_array().empty()) return code_error(kReferenceRequired);
  const json::JsonValue* manifest = find_manifest_payload(manifests->as_array(), connection_id);
  if (manifest == nullptr) return code_error(kReferenceRequired);
  const json::JsonValue& manifest_payload =
      *TRY(signed_payload_of(*manifest, kManifestSignatureInvalid));

  const json::JsonValue* snapshot = payload->find("routing_snapshot");
  if (snapshot == nullptr) return code_error(kBundleIncomplete);
  const json::JsonValue& routing = *TRY(signed_payload_of(*snapshot, kRoutingSignatureInvalid));
  const json::JsonValue* connections = routing.find("connections");
  if (connections == nullptr || !connections->is_array())
    return code_error(kRoutingSignatureInvalid);
  const json::JsonValue* route =
      find_by_id(connections->as_array(), "connection_id", connection_id);
  // An unknown connection and a disabled one give the same code.
  if (route == nullptr || !is_true(route->find("enabled"))) return code_error(kReferenceRequired);
  const auto limit = unsigned_member(*route, "max_attempts");
  if (!limit) return code_error(kRoutingSignatureInvalid);
  const json::JsonValue* manifest_members = manifest_payload.find("members");
  if (manifest_members == nullptr || !manifest_members->is_array())
    return code_error(kManifestSignatureInvalid);
  const json::JsonValue* route_members = route->find("members");
  if (route_members == nullptr || !route_members->is_array())
    return code_error(kRoutingSignatureInvalid);

  ManagedConnectionPlan plan;
  // The limit comes from the bundle and may be far larger than the route, so the smaller number
  // bounds the allocation.
  plan.members.reserve(std::min<std::uint64_t>(*limit, route_members->as_array().size()));
  bool other_transport = false;
  for (const json::JsonValue& route_member : route_members->as_array()) {
    // The limit counts members kept, not members looked at. With a limit of 2 and a route of A
    // (disabled), B, C, D, the plan is B, C and D is never read. A limit of 0 leaves the plan
    // empty and ends in an error below.
    if (plan.members.size() >= *limit) break;
    if (!is_true(route_member.find("enabled"))) continue;
    const auto member_id = text_member(route_member, "member_id");
    if (!member_id) return code_error(kRoutingSignatureInvalid);
    const json::JsonValue* member =
        find_by_id(manifest_members->as_array(), "member_id", *member_id);
    // A route may leave out members of the manifest, but naming one the manifest lacks breaks the
    // link between the two and fails the call.
    if (member == nullptr) return code_error(kBundleLinkInvalid);
    const json::JsonValue* capabilities = member->find("capabilities");
    if (capabilities == nullptr || !capabilities->is_object())
      return code_error(kManifestSignatureInvalid);
    if (!is_true(capabilities->find("select"))) continue;
    if (!TRY(local_policy_allowed(local_policy, *capabilities))) continue;
    const auto transport_text = text_member(*member, "transport");
    if (!transport_text) return code_error(kManifestSignatureInvalid);
    const auto transport = planned_transport(*transport_text);
    // Reached after the capability and policy checks, so the flag is set just for members that
    // failed on transport alone.
    if (!transport) {
      other_transport = true;
      continue;
    }
    const json::JsonValue* failures = route_member.find("retryable_failures");
    if (failures == nullptr || !failures->is_array()) return code_error(kRoutingSignatureInvalid);
    ManagedMemberAttempt attempt;
    attempt.member_id = std::string(*member_id);
    attempt.transport = *transport;
    // One entry that does not parse fails the whole plan, not just this member.
    for (const json::JsonValue& failure : failures->as_array())
      attempt.retryable_failures.insert(TRY(parse_retryable_failure(failure)));
    plan.members.push_back(std::move(attempt));
  }
  // An empty plan is never returned. If at least one member was dropped for its transport, the
  // code asks for a migration; otherwise nothing usable was referenced.
  if (plan.members.empty())
    return code_error(other_transport ? kMigrationRequired : kReferenceRequired);
  // The number of members kept replaces the route's limit: a limit of 5 with two usable members
  // gives 2.
  plan.max_attempts = plan.members.size();
  return plan;
}

}  // namespace tessaryn::delivery::catalog
