/*
 * Verifies the signed connection manifests of a bundle and turns each into a floor record and an
 * index entry. Every manifest passes catalog, order, lifetime and signature checks before its
 * members are read, and each member's execution variant must fit a row of a fixed table. The
 * manifest's version and digest are then held against the journal floor of the same connection.
 * Results gather in one `VerifiedManifests`, which is returned only if all manifests pass. Later
 * steps use its index for routing and its floors for the journal maps.
 */
#include "delivery/catalog/connection_manifests.h"

#include <array>
#include <unordered_set>

#include "admission/profile_trust.h"
#include "delivery/catalog/catalog_codes.h"
#include "delivery/catalog/shared_checks.h"

namespace tessaryn::delivery::catalog {

namespace {

// 30 days: 30 * 86400 = 2592000. A manifest must last exactly this long, neither shorter nor
// longer.
constexpr std::int64_t kManifestLifetimeSeconds = 2592000;

// The first three fields select a row; the last two are what the selected row then demands of the
// manifest.
struct ExecutionVariantRow {
  std::string_view transport;
  std::string_view variant_id;
  std::string_view credential_contract_id;  // empty: a Caskline credential contract
  std::string_view graph_id;
  std::string_view node_id;
};

// No two rows share both transport and variant id, so the order of rows does not affect the
// lookup. A new variant needs its own row here, or its members are answered with
// `kMigrationRequired`.
constexpr std::array<ExecutionVariantRow, 9> kLegacyVariants = {{
    {"naive", "naive.default.v1", "naive-user-pass-v1", "tgr_AAAAAAAAAAAAAAAAAAAAAA", "naive"},
    {"trust_tunnel", "trust_tunnel.default.v1", "trust-tunnel-user-pass-v1",
     "tgr_BBBBBBBBBBBBBBBBBBBBBB", "trust"},
    {"vless", "vless.websocket.v1", "vless-uuid-v1", "tgr_DDDDDDDDDDDDDDDDDDDDDD", "vless"},
    {"caskline", "caskline.direct.v1", "", "tgr_dRqnB-dSC-oTUgMhEGOtxz", "cask"},
    {"caskline", "caskline.direct_tls.v1", "", "tgr_I_-BpxQ1F0kPeBAKNGHqwz", "cask"},
    {"caskline", "caskline.http_connect.v1", "", "tgr_qpPJNuJEYUf5n_ZhpcODdl", "cask"},
    {"caskline", "caskline.http_connect_tls.v1", "", "tgr_4LWjKcTCHmSOn5wOId_GuV", "cask"},
    {"caskline", "caskline.websocket.v1", "", "tgr_kKfgIWDYVa9o-6dKInMHqR", "cask"},
    {"caskline", "caskline.websocket_tls.v1", "", "tgr_CCCCCCCCCCCCCCCCCCCCCC", "cask"},
}};

// For `caskline` with `caskline.direct.v1` the row's contract is empty, so either
// `caskline-ssh-password-v1` or `caskline-ssh-key-v1` fits. For `vless` with `vless.websocket.v1`
// only `vless-uuid-v1` does, and any other contract yields null.
const ExecutionVariantRow* find_variant_row(std::string_view transport, std::string_view variant,
                                            std::string_view contract) {
  for (const ExecutionVariantRow& row : kLegacyVariants) {
    if (row.transport != transport || row.variant_id != variant) continue;
    const bool contract_fits = row.credential_contract_id.empty()
                                   ? is_caskline_credential_contract(contract)
                                   : row.credential_contract_id == contract;
    if (contract_fits) return &row;
  }
  return nullptr;
}

// An unsigned integer member equal to 1: "MANIFEST_SIGNATURE_INVALID" for
// another kind, "MANAGED_BUNDLE_LINK_INVALID" for another value.
Result<void> check_version_one(const json::JsonValue& object, std::string_view name) {
  const auto version = unsigned_member(object, name);
  if (!version) return code_error(kManifestSignatureInvalid);
  if (*version != 1) return code_error(kBundleLinkInvalid);
  return ok();
}

}  // namespace

// These are the contracts that an empty contract field in the variant table stands for, so adding
// one here opens it to every row of that kind.
bool is_caskline_credential_contract(std::string_view contract_id) {
  return contract_id == "caskline-ssh-password-v1" || contract_id == "caskline-ssh-key-v1";
}

// The result's `variant` points into `member`, so it must not be used after `member` is gone.
Result<ExecutionVariantNames> read_execution_variant_names(const json::JsonValue& member) {
  const auto transport = text_member(member, "transport");
  const json::JsonValue* variant = member.find("execution_variant");
  if (!transport || variant == nullptr || !variant->is_object() || variant->as_object().empty())
    return code_error(kManifestSignatureInvalid);
  const auto variant_id = text_member(*variant, "variant_id");
  const auto contract = text_member(*variant, "credential_contract_id");
  if (!variant_id || !contract) return code_error(kManifestSignatureInvalid);
  return ExecutionVariantNames{*transport, *variant_id, *contract, variant};
}

// Missing or mistyped members answer the signature code, an unknown combination the migration
// code, and a known combination whose details differ from its row the link code. The row is found
// first because the graph and node ids to expect come from it.
Result<void> check_execution_variant(const json::JsonValue& member) {
  const ExecutionVariantNames names = TRY(read_execution_variant_names(member));
  const json::JsonValue* variant = names.variant;
  const ExecutionVariantRow* row =
      find_variant_row(names.transport, names.variant_id, names.credential_contract_id);
  if (row == nullptr) return code_error(kMigrationRequired);

  const auto graph_id = text_member(*variant, "graph_id");
  if (!graph_id) return code_error(kManifestSignatureInvalid);
  if (*graph_id != row->graph_id) return code_error(kBundleLinkInvalid);
  TRY(check_version_one(*variant, "graph_version"));
  TRY(check_version_one(*variant, "credential_contract_version"));

  const json::JsonValue* nodes = variant->find("transport_nodes");
  if (nodes == nullptr || !nodes->is_array()) return code_error(kManifestSignatureInvalid);
  // Exactly one transport node is allowed; this also rules out an empty array before `front()` is
  // taken.
  if (nodes->as_array().size() != 1) return code_error(kBundleLinkInvalid);
  const json::JsonValue& node = nodes->as_array().front();
  const auto node_id = text_member(node, "node_id");
  const auto transport_id = text_member(node, "transport_id");
  const auto contract_version = unsigned_member(node, "contract_version");
  if (!node_id || !transport_id || !contract_version) return code_error(kManifestSignatureInvalid);
  // The node has to repeat the member's own transport, so a `vless` member cannot carry a node
  // that names `naive`.
  if (*node_id != row->node_id || *transport_id != names.transport || *contract_version != 1)
    return code_error(kBundleLinkInvalid);
  return ok();
}

Result<VerifiedManifests> verify_connection_manifests(const json::JsonArray& manifests,
                                                      const json::JsonValue& keyset_payload,
                                                      const ManagedDeliveryJournalContext& context,
                                                      const DateTime& now,
                                                      std::string_view catalog_id) {
  VerifiedManifests result;
  // Declared outside the loop so that it spans all manifests: a member id may occur once in the
  // whole bundle, not once per connection.
  std::unordered_set<std::string> seen_members;
  std::string previous_connection;
  bool first = true;
  for (const json::JsonValue& manifest : manifests) {
    const json::JsonValue* payload = TRY(signed_payload_of(manifest, kManifestSignatureInvalid));
    if (payload->as_object().empty()) return code_error(kManifestSignatureInvalid);
    const auto connection_id = text_member(*payload, "connection_id");
    if (!connection_id) return code_error(kManifestSignatureInvalid);
    if (!text_member_is(*payload, "catalog_id", catalog_id)) return code_error(kBundleLinkInvalid);
    // Connection ids must rise strictly in byte order. After "b", both "a" and a second "b" are
    // refused, so this rules out duplicates as well as disorder.
    if (!first && !(previous_connection < *connection_id)) return code_error(kBundleLinkInvalid);
    first = false;
    previous_connection = std::string(*connection_id);

    const DateTime issued_at =
        TRY(read_timestamp_member(*payload, "issued_at", kManifestSignatureInvalid));
    const DateTime expires_at =
        TRY(read_timestamp_member(*payload, "expires_at", kManifestSignatureInvalid));
    // The expiry is recomputed from `issued_at` and compared for equality; a shift that cannot be
    // computed gives the same code.
    if (TRY(shifted_or(issued_at, kManifestLifetimeSeconds, kManifestSignatureInvalid)) !=
        expires_at)
      return code_error(kManifestSignatureInvalid);
    TRY(check_not_after_skew(issued_at, now, kManifestSignatureInvalid));
    // The expiry instant itself already counts as expired.
    if (!(now < expires_at)) return code_error(kManifestExpired);
    // The signature is judged as of `issued_at`, not `now`, which is why that time is read and
    // bounded against the clock beforehand. No member is looked at until it holds.
    TRY(admission::verify_keyset_signed_object(manifest, keyset_payload, issued_at,
                                               kManifestSignatureInvalid));

    const json::JsonValue* members = payload->find("members");
    if (members == nullptr || !members->is_array()) return code_error(kManifestSignatureInvalid);
    ManifestConnection connection;
    std::string previous_member;
    for (std::size_t i = 0; i < members->as_array().size(); ++i) {
      const json::JsonValue& member = members->as_array()[i];
      const auto member_id = text_member(member, "member_id");
      if (!member_id) return code_error(kManifestSignatureInvalid);
      // The order test covers one manifest, and the set insertion catches an id already used by an
      // earlier one. The insertion is also what records the id, so it has to stay in this
      // condition.
      if ((i > 0 && !(previous_member < *member_id)) || !seen_members.emplace(*member_id).second)
        return code_error(kBundleLinkInvalid);
      previous_member = std::string(*member_id);

      const auto scope = text_member(member, "credential_scope");
      if (!scope) return code_error(kManifestSignatureInvalid);
      if (*scope != "account_rotated") return code_error(kBundleLinkInvalid);
      const json::JsonValue* required = member.find("credential_required");
      // Absent, not a boolean and false all end alike: a member without required credentials is
      // not accepted.
      if (required == nullptr || !required->is_bool() || !required->as_bool())
        return code_error(kBundleLinkInvalid);
      TRY(check_execution_variant(member));
      const auto transport = text_member(member, "transport");
      if (!transport) return code_error(kManifestSignatureInvalid);
      // Records the transport per member id in the index entry for this connection, which is
      // handed on to the routing check.
      connection.member_transports.insert_or_assign(std::string(*member_id),
                                                    std::string(*transport));
    }
    connection.member_count = members->as_array().size();

    const auto version = unsigned_member(*payload, "manifest_version");
    if (!version) return code_error(kManifestSignatureInvalid);
    // The digest covers the whole manifest and not just its payload, so a change outside the
    // payload at an unchanged version counts as a conflict.
    std::string digest = TRY(canonical_digest_or(manifest, kManifestSignatureInvalid));

    std::string key =
        connection_scope_key(context.account_device_binding_id, context.device_id, *connection_id);
    // With version 5 stored, 4 is a replay, 5 passes only with the stored digest, and 6 or higher
    // passes and becomes the new floor. A connection without a stored floor may start at any
    // version.
    if (const json::JsonValue* stored = context.manifest_floors->find(key)) {
      const auto stored_version = unsigned_member(*stored, "manifest_version");
      if (!stored_version) return code_error(kStateUnavailable);
      if (*version < *stored_version) return code_error(kManifestVersionReplay);
      if (*version == *stored_version && !text_member_is(*stored, "manifest_digest", digest))
        return code_error(kManifestVersionConflict);
    }

    // `admit_inventory_records` reads the binding, device and connection ids back from this
    // record, and the version and digest are what the check above compares next time. Renaming a
    // member breaks one or the other.
    json::JsonObject floor;
    floor.insert_or_assign("account_device_binding_id",
                           json::JsonValue(context.account_device_binding_id));
    floor.insert_or_assign("device_id", json::JsonValue(context.device_id));
    floor.insert_or_assign("connection_id", json::JsonValue(*connection_id));
    floor.insert_or_assign("manifest_version", json::JsonValue::from_u64(*version));
    floor.insert_or_assign("manifest_digest", json::JsonValue(digest));
    // A record is produced for every manifest, unchanged ones included; merging such a record puts
    // the same version and digest back.
    result.floors.insert_or_assign(std::move(key), json::JsonValue(std::move(floor)));

    if (!result.index.emplace(std::string(*connection_id), std::move(connection)).second)
      return code_error(kBundleLinkInvalid);
  }
  return result;
}

}  // namespace tessaryn::delivery::catalog
