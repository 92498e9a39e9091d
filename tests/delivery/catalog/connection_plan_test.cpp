// Planning a managed connection: which members of the route, in which
// order, under the route's limit, the manifest's capabilities, the user's
// local policy and the transports this system runs.

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "catalog_fixture.h"
#include "delivery/catalog/connection_plan.h"
#include "json/reader.h"

namespace tessaryn::delivery::catalog {
namespace {

using testing::catalog_connection_id;
using testing::catalog_member_id;

// The base policy, which needs no edit permission. The three policies after it change one section
// each, so a result in the tables can be traced to that section.
constexpr const char* kDefaultPolicy =
    R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},)"
    R"("split":{"enabled":false,"mode":"allow","domains":[],"applications":[]},)"
    R"("lan_bypass":false})";
// Allowed only for a member with `edit_dns`.
constexpr const char* kCustomDnsPolicy =
    R"({"dns":{"source":"custom","route":"vpn","upstreams":["1.1.1.1"]},)"
    R"("split":{"enabled":false,"mode":"allow","domains":[],"applications":[]},)"
    R"("lan_bypass":false})";
// Allowed only for a member with `edit_lan_bypass`.
constexpr const char* kLanBypassPolicy =
    R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},)"
    R"("split":{"enabled":false,"mode":"allow","domains":[],"applications":[]},)"
    R"("lan_bypass":true})";
// Allowed only for a member with `edit_split`; DNS and LAN bypass stay as in the base policy.
constexpr const char* kSplitPolicy =
    R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},)"
    R"("split":{"enabled":true,"mode":"allow","domains":["example.test"],"applications":[]},)"
    R"("lan_bypass":false})";

// The text must be valid JSON, as the result is dereferenced unchecked. It need not be a complete
// policy: `{"dns":{}}` parses here and is refused later by the code under test.
json::JsonValue policy(const char* text) { return *json::parse_strict_json(text); }

// A connection of `count` naive members, all usable.
CatalogConnectionSpec connection(std::size_t count, std::uint64_t max_attempts) {
  CatalogConnectionSpec spec;
  spec.connection_id = catalog_connection_id(0);
  spec.max_attempts = max_attempts;
  // Member i gets id i, so the indexes expected in the plan table name members by their position
  // in the route.
  for (std::size_t i = 0; i < count; ++i) {
    CatalogMemberSpec member;
    member.member_id = catalog_member_id(i);
    spec.members.push_back(std::move(member));
  }
  return spec;
}

using Expected = std::variant<std::vector<std::size_t>, std::string>;  // member indexes or code

// One row of the plan table. `expected` holds member indexes in planned order when planning
// succeeds, or the error code when it fails.
struct PlanCase {
  const char* what;
  CatalogConnectionSpec connection;
  const char* policy;
  Expected expected;
};

// Takes the spec by value and returns the changed copy, so each table row can state its own
// deviation inline.
CatalogConnectionSpec edited(CatalogConnectionSpec spec,
                             const std::function<void(CatalogConnectionSpec&)>& edit) {
  edit(spec);
  return spec;
}

TEST_F(CatalogRoadTest, PlanTable) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  // Unusable members are filtered out first and the route's limit is applied afterwards. With
  // three members, a limit of 2 and member 0 disabled, the plan is {1, 2}; cutting to two members
  // before filtering would leave only {1}.
  const std::vector<PlanCase> cases = {
      {"max_attempts 2 of four usable", connection(4, 2), kDefaultPolicy,
       std::vector<std::size_t>{0, 1}},
      {"one of three not selectable",
       edited(connection(3, 3), [](auto& c) { c.members[1].select = false; }), kDefaultPolicy,
       std::vector<std::size_t>{0, 2}},
      {"none selectable",
       edited(connection(2, 2),
              [](auto& c) {
                // With no selectable member there is nothing to plan, which is an error and not an
                // empty plan.
                for (auto& m : c.members) m.select = false;
              }),
       kDefaultPolicy, std::string("IPC_MANAGED_REFERENCE_REQUIRED")},
      {"all vless",
       edited(connection(2, 2),
              [](auto& c) {
                // When every member uses a transport that is not run here, the code is
                // MIGRATION_REQUIRED. In the next row one naive member remains, and the vless one
                // is simply passed over.
                for (auto& m : c.members) m.transport = "vless";
              }),
       kDefaultPolicy, std::string("MIGRATION_REQUIRED")},
      {"one naive and one vless",
       edited(connection(2, 2), [](auto& c) { c.members[0].transport = "vless"; }), kDefaultPolicy,
       std::vector<std::size_t>{1}},
      {"custom DNS leaves out members that may not edit it",
       edited(connection(3, 3), [](auto& c) { c.members[1].edit_dns = true; }), kCustomDnsPolicy,
       std::vector<std::size_t>{1}},
      {"custom DNS and no member may edit it", connection(2, 2), kCustomDnsPolicy,
       std::string("IPC_MANAGED_REFERENCE_REQUIRED")},
      {"LAN bypass keeps only members that may edit it",
       edited(connection(3, 3), [](auto& c) { c.members[2].edit_lan_bypass = true; }),
       kLanBypassPolicy, std::vector<std::size_t>{2}},
      {"split tunnelling keeps only members that may edit it",
       edited(connection(2, 2), [](auto& c) { c.members[0].edit_split = true; }), kSplitPolicy,
       std::vector<std::size_t>{0}},
      {"a disabled member is passed over",
       edited(connection(3, 2), [](auto& c) { c.members[0].enabled = false; }), kDefaultPolicy,
       std::vector<std::size_t>{1, 2}},
      {"a route that is not enabled",
       edited(connection(2, 1),
              [](auto& c) {
                c.enabled = false;
                // The members are switched off together with their route.
                for (auto& m : c.members) m.enabled = false;
              }),
       kDefaultPolicy, std::string("IPC_MANAGED_REFERENCE_REQUIRED")},
      {"a policy the contract refuses", connection(2, 1), R"({"dns":{}})",
       std::string("IPC_MANAGED_REFERENCE_REQUIRED")},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogBundleSpec bundle_spec = spec();
    // Replaces the fixture's default connections, so the row's connection is the only one in the
    // bundle.
    bundle_spec.connections = {c.connection};
    auto plan =
        resolve_managed_connection(test_verifier(), text(bundle_spec), catalog_connection_id(0),
                                   policy(c.policy), journal(), now_);
    // A string means the row expects a refusal; the checks on members below apply only to rows
    // that hold indexes.
    if (const auto* code = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *code);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error();
    const auto& members = std::get<std::vector<std::size_t>>(c.expected);
    // Fatal on a mismatch, because the loop below indexes the plan by the expected size.
    ASSERT_EQ(plan->members.size(), members.size());
    // The plan's limit is the number of members actually planned, not the route's own figure: a
    // limit of 3 with one of three members not selectable becomes 2.
    EXPECT_EQ(plan->max_attempts, members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(plan->members[i].member_id, catalog_member_id(members[i]));
      EXPECT_EQ(plan->members[i].transport, ipc::TransportKind::naive);
    }
  }
}

TEST_F(CatalogRoadTest, PlanCarriesTheFailureClassesAndFindsTheConnection) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  CatalogBundleSpec bundle_spec = spec();
  // Both calls produce connection id 0 and member id 0, so the second connection is given its own
  // connection id, group order and member id below.
  bundle_spec.connections = {connection(1, 1), connection(1, 1)};
  bundle_spec.connections[0].members[0].retryable_failures = {"handshake_timeout",
                                                              "engine_start_failed"};
  bundle_spec.connections[1].connection_id = catalog_connection_id(1);
  bundle_spec.connections[1].group_order = 2;
  bundle_spec.connections[1].members[0].member_id = catalog_member_id(1);
  bundle_spec.connections[1].members[0].transport = "trust_tunnel";
  const std::string bundle_text = text(bundle_spec);

  auto plan = resolve_managed_connection(test_verifier(), bundle_text, catalog_connection_id(0),
                                         policy(kDefaultPolicy), journal(), now_);
  ASSERT_TRUE(plan) << plan.error();
  const std::set<RetryableFailure> expected = {RetryableFailure::handshake_timeout,
                                               RetryableFailure::engine_start_failed};
  EXPECT_EQ(plan->members[0].retryable_failures, expected);
  // The set is ordered by enumerator value, so its first and last elements are the smallest and
  // largest. This pins the two numeric values, 1 and 4, and renumbering the enum would fail here.
  EXPECT_EQ(static_cast<int>(*plan->members[0].retryable_failures.begin()), 1);
  EXPECT_EQ(static_cast<int>(*plan->members[0].retryable_failures.rbegin()), 4);

  auto second = resolve_managed_connection(test_verifier(), bundle_text, catalog_connection_id(1),
                                           policy(kDefaultPolicy), journal(), now_);
  ASSERT_TRUE(second) << second.error();
  // Unlike vless in the plan table, `trust_tunnel` is a transport that can be planned.
  EXPECT_EQ(second->members[0].transport, ipc::TransportKind::trust_tunnel);

  // Neither connection in the bundle has id 7. The answer is the same code as for a route without
  // usable members.
  auto unknown = resolve_managed_connection(test_verifier(), bundle_text, catalog_connection_id(7),
                                            policy(kDefaultPolicy), journal(), now_);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "IPC_MANAGED_REFERENCE_REQUIRED");
}

TEST_F(CatalogRoadTest, ABundleErrorComesBeforeTheLocalPolicy) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  CatalogBundleSpec bundle_spec = spec();
  // The subscription says active but expires exactly at `now_`, so the moment of expiry already
  // counts as inactive.
  bundle_spec.bundle.subscription =
      *json::parse_strict_json(R"({"state":"active","managed_access":true,"expires_at":")" +
                               testing::timestamp(now_) + R"("})");
  // The policy is broken as well, and on its own would give IPC_MANAGED_REFERENCE_REQUIRED.
  // Getting the subscription's code proves that the bundle is judged first.
  auto plan =
      resolve_managed_connection(test_verifier(), text(bundle_spec), catalog_connection_id(0),
                                 policy(R"({"dns":{}})"), journal(), now_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "SUBSCRIPTION_INACTIVE");
}

// Calls the policy check directly, without bundle or journal, and separates its three outcomes:
// allowed, not allowed, and an error when the policy or the flags cannot be read.
TEST(LocalPolicyAllowed, ReadsThePolicyAndTheEditFlagsInOrder) {
  const json::JsonValue none =
      *json::parse_strict_json(R"({"edit_dns":false,"edit_split":false,"edit_lan_bypass":false})");
  const json::JsonValue all =
      *json::parse_strict_json(R"({"edit_dns":true,"edit_split":true,"edit_lan_bypass":true})");
  // The edit flags are missing here, which is not the same as being false.
  const json::JsonValue no_flags = *json::parse_strict_json(R"({})");
  // `capabilities` points at one of the constants above, which outlive the table.
  struct Case {
    const char* policy;
    const json::JsonValue* capabilities;
    std::variant<bool, std::string> expected;
  };
  // How much of a section must be present depends on its leading value. System DNS and an enabled
  // split pass with nothing else in them, while a disabled split that lacks `applications` is
  // refused. The last row needs no permission, yet missing flags still fail, with a manifest error
  // instead of a policy one.
  const std::vector<Case> cases = {
      {kDefaultPolicy, &none, true},
      {kCustomDnsPolicy, &none, false},
      {kCustomDnsPolicy, &all, true},
      {kSplitPolicy, &none, false},
      {kLanBypassPolicy, &none, false},
      {kLanBypassPolicy, &all, true},
      {R"({"dns":{"source":"system"},"split":{"enabled":true},"lan_bypass":false})", &all, true},
      {R"({"dns":{"source":"profile","route":"vpn"},"split":{"enabled":false},"lan_bypass":false})",
       &all, std::string("IPC_MANAGED_REFERENCE_REQUIRED")},
      {R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},"split":{"enabled":false,)"
       R"("mode":"allow","domains":[]},"lan_bypass":false})",
       &all, std::string("IPC_MANAGED_REFERENCE_REQUIRED")},
      {R"({"dns":{"source":1},"split":{},"lan_bypass":false})", &all,
       std::string("IPC_MANAGED_REFERENCE_REQUIRED")},
      {R"({"dns":{"source":"system"},"split":{"enabled":true}})", &all,
       std::string("IPC_MANAGED_REFERENCE_REQUIRED")},
      {kDefaultPolicy, &no_flags, std::string("MANIFEST_SIGNATURE_INVALID")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    auto allowed = local_policy_allowed(policy(c.policy), *c.capabilities);
    if (const auto* code = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error(), *code);
    } else {
      ASSERT_TRUE(allowed) << allowed.error();
      // False is a successful answer meaning the member may not be used with this policy. The
      // planner then leaves that member out, and fails only if none remains.
      EXPECT_EQ(*allowed, std::get<bool>(c.expected));
    }
  }
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
