/*
 * Makes signed credential catalogs for tests out of plain specs of connections and members.
 * `bundle` is the entry point: it has an envelope made for each member, a manifest for each
 * connection and one routing snapshot over them all, then places these in the payload of the
 * target provider's bundle. The three kinds of item are built from the same specs, so ids,
 * variants and credential generations agree unless a test makes them differ. Edit hooks run on
 * each item after it is filled in and before it is signed, so an altered item still carries a
 * signature over its altered content.
 */
#include "catalog_provider.h"

#include <algorithm>
#include <cstdio>

namespace tessaryn::testing {
namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

JsonValue text(std::string_view value) { return JsonValue(value); }
// All times in the items come from here as offsets in seconds from one instant, so their distances
// stay fixed whatever the issue time is.
JsonValue at(DateTime instant, std::int64_t seconds = 0) {
  return text(timestamp(shifted(instant, seconds)));
}

// Pads to 22 digits: "mem_" and 1 give "mem_0000000000000000000001". The fixed width makes ids of
// one prefix sort as text in index order. The buffer has room for the 22 digits and the
// terminator.
std::string padded(std::string_view prefix, std::size_t index) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%022zu", index);
  return std::string(prefix) + digits;
}

struct VariantRow {
  std::string_view transport, variant, contract, graph, node;
};
// Row order matters: a member without a variant gets the first row of its transport, so "caskline"
// defaults to "caskline.direct.v1". The first row of all is also the fallback for an unknown
// transport or variant.
constexpr VariantRow kRows[] = {
    {"naive", "naive.default.v1", "naive-user-pass-v1", "tgr_AAAAAAAAAAAAAAAAAAAAAA", "naive"},
    {"trust_tunnel", "trust_tunnel.default.v1", "trust-tunnel-user-pass-v1",
     "tgr_BBBBBBBBBBBBBBBBBBBBBB", "trust"},
    {"vless", "vless.websocket.v1", "vless-uuid-v1", "tgr_DDDDDDDDDDDDDDDDDDDDDD", "vless"},
    {"caskline", "caskline.direct.v1", "caskline-ssh-password-v1", "tgr_dRqnB-dSC-oTUgMhEGOtxz",
     "cask"},
    {"caskline", "caskline.direct_tls.v1", "caskline-ssh-password-v1", "tgr_I_-BpxQ1F0kPeBAKNGHqwz",
     "cask"},
    {"caskline", "caskline.http_connect.v1", "caskline-ssh-password-v1",
     "tgr_qpPJNuJEYUf5n_ZhpcODdl", "cask"},
    {"caskline", "caskline.http_connect_tls.v1", "caskline-ssh-password-v1",
     "tgr_4LWjKcTCHmSOn5wOId_GuV", "cask"},
    {"caskline", "caskline.websocket.v1", "caskline-ssh-password-v1", "tgr_kKfgIWDYVa9o-6dKInMHqR",
     "cask"},
    {"caskline", "caskline.websocket_tls.v1", "caskline-ssh-password-v1",
     "tgr_CCCCCCCCCCCCCCCCCCCCCC", "cask"},
};

// An empty variant matches the transport's first row. A pair that is not in the table does not
// fail but answers the naive row, even if the transport itself is listed.
const VariantRow& row_of(std::string_view transport, std::string_view variant) {
  for (const VariantRow& row : kRows) {
    if (row.transport == transport && (variant.empty() || row.variant == variant)) return row;
  }
  return kRows[0];
}

// The view points into the member or into the static table, so the member has to outlive it.
std::string_view variant_of(const CatalogMemberSpec& member) {
  return member.variant_id.empty() ? row_of(member.transport, "").variant
                                   : std::string_view(member.variant_id);
}
// Goes through `variant_of`, so an unset contract follows the member's variant, given or
// defaulted. A contract set on the member wins even if no row has it, which is how
// "caskline-ssh-key-v1" gets to `catalog_profile`.
std::string_view contract_of(const CatalogMemberSpec& member) {
  return member.credential_contract_id.empty()
             ? row_of(member.transport, variant_of(member)).contract
             : std::string_view(member.credential_contract_id);
}

JsonValue capabilities(const CatalogMemberSpec& member) {
  JsonObject flags;
  flags.insert_or_assign("select", JsonValue(member.select));
  flags.insert_or_assign("edit_dns", JsonValue(member.edit_dns));
  flags.insert_or_assign("edit_split", JsonValue(member.edit_split));
  flags.insert_or_assign("edit_lan_bypass", JsonValue(member.edit_lan_bypass));
  // These four are always refused, with no spec field to grant them; a test that needs one granted
  // has to use the member's edit hook.
  for (std::string_view name : {"view_secrets", "edit_connection", "delete", "export"})
    flags.insert_or_assign(name, JsonValue(false));
  return JsonValue(std::move(flags));
}

}  // namespace

std::string catalog_member_id(std::size_t index) { return padded("mem_", index); }
std::string catalog_connection_id(std::size_t index) { return padded("con_", index); }

// Makes two members with consecutive ids. Index 1 with first member 2 gives group order 2 and
// members 2 and 3. Connections that share a bundle need `first_member` values at least two apart,
// or their member ids collide.
CatalogConnectionSpec default_catalog_connection(std::size_t index, std::size_t first_member) {
  CatalogConnectionSpec connection;
  connection.connection_id = catalog_connection_id(index);
  connection.group_order = index + 1;
  for (std::size_t i = 0; i < 2; ++i) {
    CatalogMemberSpec member;
    member.member_id = catalog_member_id(first_member + i);
    connection.members.push_back(std::move(member));
  }
  return connection;
}

// Only the graph and node ids are taken from the table without a choice; the transport, and the
// variant and contract where given, are written as passed. An unlisted variant is therefore
// described under its own name but with the naive row's graph and node.
JsonValue legacy_execution_variant(std::string_view transport, std::string_view variant_id,
                                   std::string_view contract_id) {
  const VariantRow& row = row_of(transport, variant_id);
  JsonObject node;
  node.insert_or_assign("node_id", text(row.node));
  node.insert_or_assign("transport_id", text(transport));
  node.insert_or_assign("contract_version", JsonValue::from_u64(1));
  JsonArray nodes;
  nodes.push_back(JsonValue(std::move(node)));
  JsonObject variant;
  variant.insert_or_assign("graph_id", text(row.graph));
  variant.insert_or_assign("graph_version", JsonValue::from_u64(1));
  variant.insert_or_assign("variant_id", text(variant_id.empty() ? row.variant : variant_id));
  variant.insert_or_assign("transport_nodes", JsonValue(std::move(nodes)));
  variant.insert_or_assign("credential_contract_id",
                           text(contract_id.empty() ? row.contract : contract_id));
  variant.insert_or_assign("credential_contract_version", JsonValue::from_u64(1));
  return JsonValue(std::move(variant));
}

// A profile set on the member is used as it is, without checking it against the transport.
// Otherwise a complete sample profile is made, whose shape depends on the transport and, for
// caskline, on the variant and contract too.
JsonValue catalog_profile(const CatalogMemberSpec& member) {
  if (!member.profile.is_null()) return json::clone_json_value(member.profile);
  JsonObject profile;
  profile.insert_or_assign("transport", text(member.transport));
  if (member.transport == "trust_tunnel") {
    JsonArray addresses;
    addresses.push_back(text("192.0.2.10:443"));
    profile.insert_or_assign("hostname", text("tunnel.example.test"));
    profile.insert_or_assign("addresses", JsonValue(std::move(addresses)));
    profile.insert_or_assign("username", text("member-user"));
    profile.insert_or_assign("password", text("member-password"));
    profile.insert_or_assign("dns_upstreams", JsonValue(JsonArray{}));
    profile.insert_or_assign("upstream_protocol", text("auto"));
    profile.insert_or_assign("anti_dpi", JsonValue(false));
    profile.insert_or_assign("custom_sni", text(""));
    profile.insert_or_assign("client_random", text(""));
    profile.insert_or_assign("certificate", text(""));
    profile.insert_or_assign("skip_verification", JsonValue(false));
    profile.insert_or_assign("has_ipv6", JsonValue(false));
    profile.insert_or_assign("mtu", JsonValue::from_u64(1500));
    return JsonValue(std::move(profile));
  }
  if (member.transport == "caskline") {
    const std::string_view variant = variant_of(member);
    // The variant id alone decides on TLS: "caskline.websocket_tls.v1" contains the mark,
    // "caskline.websocket.v1" does not.
    const bool tls = variant.find("_tls") != std::string_view::npos;
    profile.insert_or_assign("host", text("cask.example.test"));
    profile.insert_or_assign("port", JsonValue::from_u64(22));
    profile.insert_or_assign("username", text("member-user"));
    JsonObject auth;
    // Only this exact contract selects key login; any other contract, including an unknown one,
    // gets a password.
    if (contract_of(member) == "caskline-ssh-key-v1") {
      auth.insert_or_assign("mode", text("key"));
      auth.insert_or_assign("private_key", text("member-private-key"));
    } else {
      auth.insert_or_assign("mode", text("password"));
      auth.insert_or_assign("password", text("member-password"));
    }
    profile.insert_or_assign("auth", JsonValue(std::move(auth)));
    JsonObject tunnel;
    // Set for each tunnel mode, also when the variant does not use TLS.
    tunnel.insert_or_assign("tls_server_name", text("cask.example.test"));
    // The mode is found by substring, with direct as the fallback for an id that names neither of
    // the others. The TLS choice goes under `tls_after_connect` here but under `use_tls` in the
    // other two modes.
    if (variant.find("http_connect") != std::string_view::npos) {
      tunnel.insert_or_assign("mode", text("http_connect"));
      tunnel.insert_or_assign("proxy_host", text("proxy.example.test"));
      tunnel.insert_or_assign("proxy_port", JsonValue::from_u64(8080));
      tunnel.insert_or_assign("host_header", text(""));
      tunnel.insert_or_assign("tls_after_connect", JsonValue(tls));
    } else if (variant.find("websocket") != std::string_view::npos) {
      tunnel.insert_or_assign("mode", text("websocket"));
      tunnel.insert_or_assign("path", text("/tunnel"));
      tunnel.insert_or_assign("host_header", text(""));
      tunnel.insert_or_assign("use_tls", JsonValue(tls));
    } else {
      tunnel.insert_or_assign("mode", text("direct"));
      tunnel.insert_or_assign("payload", text(""));
      tunnel.insert_or_assign("use_tls", JsonValue(tls));
    }
    profile.insert_or_assign("tunnel_transport", JsonValue(std::move(tunnel)));
    return JsonValue(std::move(profile));
  }
  if (member.transport == "vless") {
    // Never opened by the tests; the envelope only has to decrypt.
    profile.insert_or_assign("uuid", text("00000000-0000-4000-8000-000000000000"));
    return JsonValue(std::move(profile));
  }
  // Reached by naive and also by a transport that no branch above handles; such a profile keeps
  // its own transport name over naive's fields.
  profile.insert_or_assign("host", text("naive.example.test"));
  profile.insert_or_assign("port", JsonValue::from_u64(443));
  profile.insert_or_assign("username", text("member-user"));
  profile.insert_or_assign("password", text("member-password"));
  profile.insert_or_assign("tls_server_name", text("naive.example.test"));
  return JsonValue(std::move(profile));
}

// The member id and transport stand both in this encrypted payload and in the protected header,
// taken from the same spec, so the two agree until a hook changes one of them.
JsonValue catalog_secret_payload(const CatalogMemberSpec& member) {
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.credential-envelope.secret-payload"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  payload.insert_or_assign("member_id", text(member.member_id));
  payload.insert_or_assign("transport", text(member.transport));
  payload.insert_or_assign("profile", catalog_profile(member));
  return JsonValue(std::move(payload));
}

// The steps run in a fixed order: build the header, edit it, seal the plaintext with it, edit the
// envelope, sign. Each hook therefore reaches a different layer, and the steps after it work on
// what it left.
JsonValue TestCatalogProvider::envelope(const TargetScopeIds& scope,
                                        std::span<const std::uint8_t> recipient_public_key,
                                        const CatalogMemberSpec& member, DateTime issued_at) const {
  JsonObject header;
  header.insert_or_assign("schema", text("tessaryn.credential-envelope.protected"));
  header.insert_or_assign("schema_version", JsonValue::from_u64(1));
  header.insert_or_assign("algorithm", text("rsa-oaep-3072-sha256-mgf1-sha256+a256gcm"));
  // Swaps the four-character prefix, so "mem_0000000000000000000001" becomes
  // "env_0000000000000000000001". Member ids shorter than four characters make `substr` throw.
  header.insert_or_assign("envelope_id", text("env_" + member.member_id.substr(4)));
  header.insert_or_assign("recipient_key_id", text(scope.key_id));
  header.insert_or_assign("device_id", text(scope.device_id));
  header.insert_or_assign("installation_id", text(scope.installation_id));
  header.insert_or_assign("member_id", text(member.member_id));
  header.insert_or_assign("transport", text(member.transport));
  header.insert_or_assign("credential_scope", text("account_rotated"));
  header.insert_or_assign("credential_generation",
                          JsonValue::from_u64(member.credential_generation));
  header.insert_or_assign("envelope_revision", JsonValue::from_u64(member.envelope_revision));
  header.insert_or_assign("issued_at", at(issued_at));
  // Refresh is due after 12 hours, expiry after 24 and the end of offline grace after 72, all
  // counted from the issue time.
  header.insert_or_assign("refresh_after", at(issued_at, 43200));
  header.insert_or_assign("expires_at", at(issued_at, 86400));
  header.insert_or_assign("offline_grace_until", at(issued_at, 259200));
  JsonObject constraints;
  constraints.insert_or_assign("connect_only", JsonValue(true));
  JsonArray platforms;
  platforms.push_back(text("windows"));
  constraints.insert_or_assign("allowed_platforms", JsonValue(std::move(platforms)));
  header.insert_or_assign("use_constraints", JsonValue(std::move(constraints)));
  JsonValue protected_header(std::move(header));
  // Runs before sealing, so `seal` and the transcript get the same edited header. A mismatch
  // between header and ciphertext has to be made with `edit_envelope` instead.
  if (member.edit_protected) member.edit_protected(protected_header);

  // The hook gets the canonical text and not a JSON value, so a test can also encrypt text that is
  // not canonical or not JSON at all.
  std::string plaintext = canonical_text(catalog_secret_payload(member));
  if (member.edit_plaintext) member.edit_plaintext(plaintext);
  JsonObject transcript =
      TestTargetProvider::seal(recipient_public_key, protected_header, plaintext);
  // The header is moved only here because `seal` above still reads it.
  transcript.insert_or_assign("protected", std::move(protected_header));
  JsonValue value(std::move(transcript));
  // The last edit before signing: changes to the sealed parts are not sealed again, but the
  // signature covers them.
  if (member.edit_envelope) member.edit_envelope(value);
  return target_.sign_transcript(std::move(value), 0, 1);
}

// Describes the connection's members without their secrets: which transport and variant each one
// runs and what its user may do with it. Members stay in the order of the spec.
JsonValue TestCatalogProvider::manifest(std::string_view catalog_id,
                                        const CatalogConnectionSpec& connection,
                                        DateTime issued_at) const {
  JsonArray members;
  for (const CatalogMemberSpec& spec : connection.members) {
    JsonObject member;
    member.insert_or_assign("member_id", text(spec.member_id));
    member.insert_or_assign("transport", text(spec.transport));
    // Passes the resolved variant and contract, the same ones `catalog_profile` goes by, so the
    // manifest and the encrypted profile describe the same setup for a member with defaults.
    member.insert_or_assign(
        "execution_variant",
        legacy_execution_variant(spec.transport, variant_of(spec), contract_of(spec)));
    member.insert_or_assign("credential_scope", text("account_rotated"));
    member.insert_or_assign("credential_required", JsonValue(true));
    member.insert_or_assign("capabilities", capabilities(spec));
    JsonValue value(std::move(member));
    // Member hooks run first, one by one; the connection's payload hook runs later and sees their
    // results.
    if (spec.edit_member) spec.edit_member(value);
    members.push_back(std::move(value));
  }
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.connection-manifest"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  payload.insert_or_assign("catalog_id", text(catalog_id));
  payload.insert_or_assign("connection_id", text(connection.connection_id));
  payload.insert_or_assign("manifest_version", JsonValue::from_u64(connection.manifest_version));
  payload.insert_or_assign("issued_at", at(issued_at));
  // A manifest is valid for 30 days, far longer than the envelopes (24 hours) and the routing
  // snapshot (15 minutes) issued with it.
  payload.insert_or_assign("expires_at", at(issued_at, 2592000));
  payload.insert_or_assign("display_name", text("Managed connection"));
  payload.insert_or_assign("sort_order", JsonValue::from_u64(connection.group_order));
  payload.insert_or_assign("members", JsonValue(std::move(members)));
  JsonValue value(std::move(payload));
  if (connection.edit_manifest_payload) connection.edit_manifest_payload(value);
  JsonObject transcript;
  transcript.insert_or_assign("payload", std::move(value));
  return target_.sign_transcript(JsonValue(std::move(transcript)), 0, 1);
}

// Puts all connections into one snapshot, disabled ones and disabled members included, since
// `enabled` is written as a flag and not used as a filter.
JsonValue TestCatalogProvider::routing(std::string_view catalog_id,
                                       const std::vector<CatalogConnectionSpec>& connections,
                                       std::uint64_t version, DateTime issued_at,
                                       const JsonEdit& edit) const {
  JsonArray routes;
  for (const CatalogConnectionSpec& connection : connections) {
    JsonArray members;
    // Counts members from 1 within each connection. A spec order of 0 means "use the place", so
    // orders 0, 5, 0 come out as 1, 5, 3; explicit orders are not checked for duplicates.
    std::uint64_t place = 0;
    for (const CatalogMemberSpec& spec : connection.members) {
      ++place;
      JsonObject member;
      member.insert_or_assign("member_id", text(spec.member_id));
      member.insert_or_assign("enabled", JsonValue(spec.enabled));
      member.insert_or_assign("group_order", JsonValue::from_u64(connection.group_order));
      member.insert_or_assign("member_order",
                              JsonValue::from_u64(spec.member_order ? spec.member_order : place));
      // The same spec field fills the envelope's `credential_generation`, so the route asks for
      // exactly the generation that was issued. A test of a mismatch has to edit one side.
      member.insert_or_assign("required_credential_generation",
                              JsonValue::from_u64(spec.credential_generation));
      JsonArray failures;
      for (const std::string& failure : spec.retryable_failures) failures.push_back(text(failure));
      member.insert_or_assign("retryable_failures", JsonValue(std::move(failures)));
      members.push_back(JsonValue(std::move(member)));
    }
    JsonObject route;
    route.insert_or_assign("connection_id", text(connection.connection_id));
    route.insert_or_assign("enabled", JsonValue(connection.enabled));
    route.insert_or_assign("max_attempts", JsonValue::from_u64(connection.max_attempts));
    route.insert_or_assign("members", JsonValue(std::move(members)));
    JsonValue value(std::move(route));
    // Works on one finished route; the edit of the whole payload further down comes after it and
    // can override it.
    if (connection.edit_route) connection.edit_route(value);
    routes.push_back(std::move(value));
  }
  JsonObject payload;
  payload.insert_or_assign("schema", text("tessaryn.routing-snapshot"));
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  payload.insert_or_assign("catalog_id", text(catalog_id));
  payload.insert_or_assign("routing_version", JsonValue::from_u64(version));
  payload.insert_or_assign("issued_at", at(issued_at));
  // The snapshot expires after 15 minutes and its offline grace ends after 24 hours.
  payload.insert_or_assign("expires_at", at(issued_at, 900));
  payload.insert_or_assign("offline_grace_until", at(issued_at, 86400));
  payload.insert_or_assign("connections", JsonValue(std::move(routes)));
  JsonValue value(std::move(payload));
  if (edit) edit(value);
  JsonObject transcript;
  transcript.insert_or_assign("payload", std::move(value));
  return target_.sign_transcript(JsonValue(std::move(transcript)), 0, 1);
}

// Takes the spec by value because it changes it: an empty connection list gets one default
// connection, and the bundle's payload hook is replaced.
JsonValue TestCatalogProvider::bundle(const TargetScopeIds& scope,
                                      std::span<const std::uint8_t> recipient_public_key,
                                      CatalogBundleSpec spec) const {
  if (spec.connections.empty()) spec.connections.push_back(default_catalog_connection());
  // The items take the bundle's server time unless the spec gives them their own, which lets a
  // test put older or newer items into a current bundle.
  const DateTime issued = spec.items_issued_at.value_or(spec.bundle.server_time);
  // Envelopes in member order, whatever connection lists them.
  std::vector<const CatalogMemberSpec*> members;
  // These pointers lead into `spec.connections`, so that list must not change until the envelopes
  // are made.
  for (const CatalogConnectionSpec& connection : spec.connections)
    for (const CatalogMemberSpec& member : connection.members) members.push_back(&member);
  // Compares ids as text. If the first connection lists members 3 and 0 and the second lists 1,
  // the envelopes come in the order 0, 1, 3.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->member_id < b->member_id; });
  JsonArray envelopes;
  for (const CatalogMemberSpec* member : members)
    envelopes.push_back(envelope(scope, recipient_public_key, *member, issued));
  JsonArray manifests;
  for (const CatalogConnectionSpec& connection : spec.connections)
    manifests.push_back(manifest(spec.catalog_id, connection, issued));
  JsonValue routing_snapshot = routing(spec.catalog_id, spec.connections, spec.routing_version,
                                       issued, spec.edit_routing_payload);

  auto catalog_edit = spec.edit_catalog_payload;
  // The caller's hook has to be copied out before it is replaced below; read from the spec later,
  // it would be the new hook calling itself.
  auto outer_edit = spec.bundle.edit_payload;
  const std::string catalog_id = spec.catalog_id;
  // Captures locals by reference, so the hook must not be kept or run after this method returns.
  spec.bundle.edit_payload = [&](JsonValue& payload) {
    JsonObject& object = payload.as_object();
    // A catalog bundle carries the catalog's members in place of these three, so they are taken
    // out of the payload before the new ones go in.
    object.erase("credential_target_only");
    object.erase("credential_target_account_subject");
    object.erase("credential_target_envelope");
    object.insert_or_assign("catalog_id", text(catalog_id));
    // Copies the items and does not move them, so running the hook again would insert the same
    // content.
    object.insert_or_assign("credential_envelopes", JsonValue(json::JsonArray(envelopes)));
    object.insert_or_assign("connection_manifests", JsonValue(json::JsonArray(manifests)));
    object.insert_or_assign("routing_snapshot", json::clone_json_value(routing_snapshot));
    // Both hooks see the finished catalog payload. The bundle's own hook runs first, so where the
    // two touch the same member the catalog hook has the last word.
    if (outer_edit) outer_edit(payload);
    if (catalog_edit) catalog_edit(payload);
  };
  return target_.bundle(scope, spec.bundle);
}

}  // namespace tessaryn::testing
