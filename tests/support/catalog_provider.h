#pragma once

// The test provider's catalog delivery, minted at run time from the test's
// clock: per-member credential envelopes sealed to a device's credential key
// (its exported SubjectPublicKeyInfo), connection manifests and a routing
// snapshot signed with the test profile signing keys, put into a signed
// managed bundle of any delivery mode with its receipt.
//
// Specs have working defaults (two naive members of one connection); a test
// changes the member its case is about, or edits the JSON through a hook
// before the signature goes on.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "json/value.h"
#include "target_provider.h"

namespace tessaryn::testing {

struct CatalogMemberSpec {
  std::string member_id;
  std::string transport = "naive";
  std::string variant_id;              // empty: the transport's legacy variant
  std::string credential_contract_id;  // empty: the variant's contract
  bool enabled = true;
  bool select = true;
  bool edit_dns = false;
  bool edit_split = false;
  bool edit_lan_bypass = false;
  std::uint64_t group_order = 1;   // empty: the connection's group
  std::uint64_t member_order = 0;  // 0: the member's place, from 1
  std::vector<std::string> retryable_failures{"connect_timeout"};
  std::uint64_t credential_generation = 1;
  std::uint64_t envelope_revision = 1;
  json::JsonValue profile;  // null: a profile of the transport and variant
  JsonEdit edit_protected;
  std::function<void(std::string&)> edit_plaintext;
  JsonEdit edit_member;    // the manifest member
  JsonEdit edit_envelope;  // the transcript, after sealing, before signing
};

struct CatalogConnectionSpec {
  std::string connection_id;
  bool enabled = true;
  std::uint64_t max_attempts = 1;
  std::uint64_t group_order = 1;
  std::uint64_t manifest_version = 1;
  std::vector<CatalogMemberSpec> members;
  JsonEdit edit_manifest_payload;
  JsonEdit edit_route;
};

struct CatalogBundleSpec {
  BundleSpec bundle;  // mode, server time, ids, keyset, subscription, receipts
  std::string catalog_id = "cat_CatalogCatalogCatalog0";
  std::uint64_t routing_version = 1;
  std::optional<DateTime> items_issued_at;  // none: the server time
  std::vector<CatalogConnectionSpec> connections;
  JsonEdit edit_routing_payload;
  JsonEdit edit_catalog_payload;  // the bundle payload, before the receipt and signature
};

std::string catalog_member_id(std::size_t index);
std::string catalog_connection_id(std::size_t index);

// One connection of two naive members, max_attempts 1.
CatalogConnectionSpec default_catalog_connection(std::size_t index = 0,
                                                 std::size_t first_member = 0);

// The legacy variant of a transport ({graph_id, variant_id, contract, node}).
json::JsonValue legacy_execution_variant(std::string_view transport, std::string_view variant_id,
                                         std::string_view contract_id);
// A profile of the member's transport that fits its variant.
json::JsonValue catalog_profile(const CatalogMemberSpec& member);
json::JsonValue catalog_secret_payload(const CatalogMemberSpec& member);

class TestCatalogProvider {
 public:
  TestTargetProvider& target() { return target_; }
  const TestTargetProvider& target() const { return target_; }
  const TestProfileProvider& profiles() const { return target_.profiles(); }

  json::JsonValue envelope(const TargetScopeIds& scope,
                           std::span<const std::uint8_t> recipient_public_key,
                           const CatalogMemberSpec& member, DateTime issued_at) const;
  json::JsonValue manifest(std::string_view catalog_id, const CatalogConnectionSpec& connection,
                           DateTime issued_at) const;
  json::JsonValue routing(std::string_view catalog_id,
                          const std::vector<CatalogConnectionSpec>& connections,
                          std::uint64_t version, DateTime issued_at, const JsonEdit& edit) const;
  // The signed managed bundle; `connections` empty means one default connection.
  json::JsonValue bundle(const TargetScopeIds& scope,
                         std::span<const std::uint8_t> recipient_public_key,
                         CatalogBundleSpec spec) const;

 private:
  TestTargetProvider target_;
};

}  // namespace tessaryn::testing
