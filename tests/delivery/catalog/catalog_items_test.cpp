// The signed items of a catalog bundle one by one: credential envelopes,
// connection manifests with the execution variant table, and the routing
// snapshot against both, each with its time rules and journal floor.

#include <gtest/gtest.h>

#include <functional>

#include "catalog_fixture.h"
#include "delivery/catalog/connection_manifests.h"
#include "delivery/catalog/credential_envelopes.h"
#include "delivery/catalog/routing_snapshot.h"
#include "delivery/catalog/shared_checks.h"
#include "json/reader.h"

namespace tessaryn::delivery::catalog {
namespace {

using testing::catalog_connection_id;
using testing::catalog_member_id;
using testing::shifted;
using testing::timestamp;

// Used both for minting and as the id the checks expect, so a mismatch appears only where a test
// edits a payload.
constexpr std::string_view kCatalog = "cat_CatalogCatalogCatalog0";

json::JsonValue text_value(std::string_view text) { return json::JsonValue(text); }

// Checks single items without a whole bundle around them. The tests set a floor by pointing
// context_ at a map of their own, which leaves the device's journal alone; such a map must outlive
// the checks that read it.
class CatalogItemsTest : public CatalogRoadTest {
 protected:
  void SetUp() override {
    // A failed assertion in the base SetUp() returns only from there. Without this wrapper the
    // lines below would go on with a device that may not be ready.
    ASSERT_NO_FATAL_FAILURE(CatalogRoadTest::SetUp());
    auto context = read_managed_delivery_journal_context(device_->document());
    ASSERT_TRUE(context);
    context_ = std::move(*context);
    // The spec is a temporary that ends with this statement, so its keyset payload is cloned to
    // keep it for the whole test.
    keyset_payload_ = json::clone_json_value(testing::signed_payload(spec().bundle.profile_keyset));
  }

  // The index sets only the id; the other fields keep their defaults until a test changes them.
  CatalogMemberSpec member(std::size_t index) const {
    CatalogMemberSpec spec;
    spec.member_id = catalog_member_id(index);
    return spec;
  }
  // The offset in seconds moves the time of minting. The time of verification is chosen separately
  // in envelopes().
  json::JsonValue envelope(const CatalogMemberSpec& spec, std::int64_t issued = 0) const {
    return provider_.envelope(scope_, public_key_, spec, shifted(now_, issued));
  }
  // The local floors receive the records that verification produces and are dropped here. The
  // floors an envelope is compared with come from context_.
  Result<EnvelopeIndex> envelopes(const json::JsonArray& list, std::int64_t at = 0) {
    FloorRecords floors;
    return verify_credential_envelopes(list, keyset_payload_, context_, shifted(now_, at), floors);
  }
  // Manifests are minted at now_ and only the time of the check moves. An issue time other than
  // now_ has to come from an edit of the payload.
  Result<VerifiedManifests> manifests(const std::vector<CatalogConnectionSpec>& connections,
                                      std::int64_t at = 0) {
    json::JsonArray list;
    for (const auto& connection : connections)
      list.push_back(provider_.manifest(kCatalog, connection, now_));
    return verify_connection_manifests(list, keyset_payload_, context_, shifted(now_, at),
                                       kCatalog);
  }
  // The routing of the connections checked against their manifests and
  // envelopes at `now_` + `at`.
  Result<json::JsonValue> routing(const std::vector<CatalogConnectionSpec>& connections,
                                  std::int64_t at = 0, const testing::JsonEdit& edit = nullptr,
                                  std::uint64_t version = 1) {
    // The manifests are checked at now_ and not at the shifted time, so `at` moves the clock for
    // the routing snapshot alone.
    auto verified = manifests(connections);
    if (!verified) return fail(verified.error());
    // The index is built from the specs and not from real envelopes. An edit to a manifest member
    // therefore does not reach it, which is how a test can make the two disagree about a
    // transport.
    EnvelopeIndex index;
    for (const auto& connection : connections)
      for (const auto& m : connection.members)
        index.emplace(m.member_id, EnvelopeEntry{m.transport, m.credential_generation});
    const json::JsonValue snapshot = provider_.routing(kCatalog, connections, version, now_, edit);
    return verify_routing_snapshot(snapshot, keyset_payload_, context_, shifted(now_, at), kCatalog,
                                   verified->index, index);
  }

  // The tests replace its floor pointers with their own maps, and the next check reads whatever
  // they point to at that moment.
  ManagedDeliveryJournalContext context_;
  json::JsonValue keyset_payload_;
};

// Each row changes one property of a valid envelope and verifies it as a list of one, so neither
// order nor duplicates can affect the result.
TEST_F(CatalogItemsTest, EnvelopeChecks) {
  using Edit = std::function<void(CatalogMemberSpec&)>;
  // The closure is stored in a std::function, which has to be copyable, so the value sits behind a
  // shared pointer. It is cloned on each run and not moved out, which leaves it intact for another
  // one.
  auto set_header = [](std::string_view name, json::JsonValue value) {
    return [name, v = std::make_shared<json::JsonValue>(std::move(value))](CatalogMemberSpec& m) {
      m.edit_protected = [name, v](json::JsonValue& header) {
        header.as_object().insert_or_assign(name, json::clone_json_value(*v));
      };
    };
  };
  // Both times are offsets in seconds from now_: `issued` for minting and `at` for verification.
  // With 301 and 0 the envelope comes from 301 s in the future; with 0 and 86400 it is a day old.
  struct Case {
    const char* what;
    Edit edit;
    std::int64_t issued = 0;
    std::int64_t at = 0;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"a valid envelope", [](CatalogMemberSpec&) {}, 0, 0, ""},
      {"the SHA-1 algorithm",
       set_header("algorithm", text_value("rsa-oaep-3072-sha256-mgf1-sha1+a256gcm")), 0, 0,
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"only android",
       [](CatalogMemberSpec& m) {
         // The whole list is replaced, so android is the only platform left in it.
         m.edit_protected = [](json::JsonValue& header) {
           json::JsonArray platforms;
           platforms.push_back(text_value("android"));
           header.as_object()
               .find("use_constraints")
               ->as_object()
               .insert_or_assign("allowed_platforms", json::JsonValue(std::move(platforms)));
         };
       },
       0, 0, "MANAGED_BUNDLE_LINK_INVALID"},
      {"another recipient key",
       set_header("recipient_key_id", text_value("key_OtherOtherOtherOther0")), 0, 0,
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"ciphertext with stray trailing bits",
       [](CatalogMemberSpec& m) {
         m.edit_envelope = [](json::JsonValue& transcript) {
           json::JsonValue* text = transcript.as_object().find("ciphertext");
           std::string changed(text->as_string());
           // Two characters past a whole group carry one byte and four spare bits.
           changed.resize(changed.size() - changed.size() % 4 + 2);
           // 'B' has the value 1, so its low four bits are 0001. These are the spare bits, which a
           // canonical encoding leaves at zero; a lenient decoder would drop them and accept the
           // text.
           changed.back() = 'B';
           *text = json::JsonValue(changed);
         };
       },
       0, 0, "CREDENTIAL_ENVELOPE_SIGNATURE_INVALID"},
      {"expires_at one second late",
       [](CatalogMemberSpec& m) {
         // The end is counted from the header's own issued_at, so the lifetime is 86401 s, one
         // second over a day. A lifetime that is too long gets the signature code, while an
         // envelope whose time has passed gets the expired code.
         m.edit_protected = [](json::JsonValue& header) {
           const DateTime issued = *parse_rfc3339(header.find("issued_at")->as_string());
           header.as_object().insert_or_assign("expires_at",
                                               text_value(timestamp(shifted(issued, 86401))));
         };
       },
       0, 0, "CREDENTIAL_ENVELOPE_SIGNATURE_INVALID"},
      {"issued exactly 300 s ahead", [](CatalogMemberSpec&) {}, 300, 0, ""},
      {"issued 301 s ahead", [](CatalogMemberSpec&) {}, 301, 0,
       "CREDENTIAL_ENVELOPE_SIGNATURE_INVALID"},
      {"now at expires_at", [](CatalogMemberSpec&) {}, 0, 86400, "CREDENTIAL_ENVELOPE_EXPIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogMemberSpec spec = member(0);
    c.edit(spec);
    json::JsonArray list;
    list.push_back(envelope(spec, c.issued));
    expect_code(envelopes(list, c.at), c.code);
  }
}

// The order is strict: equal ids fail just as descending ones do, so a duplicate member is refused
// with the same code as a wrong order.
TEST_F(CatalogItemsTest, EnvelopesComeInStrictMemberOrder) {
  json::JsonArray reversed;
  reversed.push_back(envelope(member(1)));
  reversed.push_back(envelope(member(0)));
  expect_code(envelopes(reversed), "MANAGED_BUNDLE_LINK_INVALID");
  json::JsonArray twice;
  twice.push_back(envelope(member(0)));
  twice.push_back(envelope(member(0)));
  expect_code(envelopes(twice), "MANAGED_BUNDLE_LINK_INVALID");
  json::JsonArray ordered;
  ordered.push_back(envelope(member(0)));
  ordered.push_back(envelope(member(1)));
  auto index = envelopes(ordered);
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->size(), 2u);
}

// The floor is generation 3 at revision 5. A new envelope needs a higher revision and a generation
// that is not lower: 3/6 and 4/6 pass, but 4/5 fails although its generation rose. A large step in
// one number does not make up for the other, so 2/9 and 9/4 fail too. At 3/5 only the stored
// envelope itself passes.
TEST_F(CatalogItemsTest, EnvelopeAgainstTheCredentialFloor) {
  struct Case {
    std::uint64_t generation, revision;
    bool same_envelope;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {3, 6, false, ""},
      {4, 5, false, "CREDENTIAL_GENERATION_REPLAY"},
      {4, 6, false, ""},
      {3, 5, true, ""},
      {3, 5, false, "CREDENTIAL_GENERATION_CONFLICT"},
      {2, 9, false, "CREDENTIAL_GENERATION_REPLAY"},
      {9, 4, false, "CREDENTIAL_GENERATION_REPLAY"},
  };
  CatalogMemberSpec floor_member = member(0);
  floor_member.credential_generation = 3;
  floor_member.envelope_revision = 5;
  // Kept so that one row can present the very same document again. An envelope minted anew with
  // the same numbers counts as a different one, which the conflict row relies on.
  const json::JsonValue stored_envelope = envelope(floor_member);
  json::JsonArray stored_list;
  stored_list.push_back(json::clone_json_value(stored_envelope));
  // The floor is produced by verifying an envelope and not written by hand, so it has the form the
  // check itself records.
  FloorRecords stored_floors;
  ASSERT_TRUE(
      verify_credential_envelopes(stored_list, keyset_payload_, context_, now_, stored_floors));
  json::JsonObject floors;
  for (auto& [key, record] : stored_floors) floors.insert_or_assign(key, std::move(record));
  const json::JsonValue floor_map(std::move(floors));
  // Set only after the stored envelope was verified. The map is a local that lives to the end of
  // the test, past the last check that reads it through this pointer.
  context_.credential_floors = &floor_map;

  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "generation " << c.generation << " revision " << c.revision);
    json::JsonArray list;
    if (c.same_envelope) {
      list.push_back(json::clone_json_value(stored_envelope));
    } else {
      CatalogMemberSpec spec = member(0);
      spec.credential_generation = c.generation;
      spec.envelope_revision = c.revision;
      list.push_back(envelope(spec));
    }
    expect_code(envelopes(list), c.code);
  }
}

TEST_F(CatalogItemsTest, ManifestChecks) {
  using Edit = std::function<void(CatalogConnectionSpec&)>;
  // Sets when the manifest was issued, relative to its minting, and how long it lasts. With 301
  // and 2592000 both ends move and the length stays at thirty days, so only the issue time is at
  // fault; with 0 and 2592001 only the length is.
  auto window = [](std::int64_t issued_offset, std::int64_t lifetime) {
    return [=](CatalogConnectionSpec& c) {
      c.edit_manifest_payload = [=](json::JsonValue& payload) {
        // The old issue time is read before it is overwritten, because both new times are counted
        // from it.
        const DateTime now = *parse_rfc3339(payload.find("issued_at")->as_string());
        payload.as_object().insert_or_assign("issued_at",
                                             text_value(timestamp(shifted(now, issued_offset))));
        payload.as_object().insert_or_assign(
            "expires_at", text_value(timestamp(shifted(now, issued_offset + lifetime))));
      };
    };
  };
  // A row's `at` is the age of the manifest in seconds: at 2591999 it still passes and at 2592000,
  // thirty days, it has expired.
  struct Case {
    const char* what;
    Edit edit;
    std::string_view code;
    std::int64_t at = 0;
  };
  const std::vector<Case> cases = {
      {"a valid manifest", [](CatalogConnectionSpec&) {}, ""},
      {"one second before expiry", [](CatalogConnectionSpec&) {}, "", 2592000 - 1},
      {"at expiry", [](CatalogConnectionSpec&) {}, "MANIFEST_EXPIRED", 2592000},
      {"a window of thirty days and a second", window(0, 2592001), "MANIFEST_SIGNATURE_INVALID"},
      {"issued 300 s ahead", window(300, 2592000), ""},
      {"issued 301 s ahead", window(301, 2592000), "MANIFEST_SIGNATURE_INVALID"},
      {"another catalog",
       [](CatalogConnectionSpec& c) {
         // The edit changes the payload the manifest is minted from, while the check still expects
         // kCatalog.
         c.edit_manifest_payload = [](json::JsonValue& payload) {
           payload.as_object().insert_or_assign("catalog_id",
                                                text_value("cat_OtherOtherOtherOtherOt"));
         };
       },
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"members out of order",
       [](CatalogConnectionSpec& c) { std::swap(c.members[0], c.members[1]); },
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"naive.default.v2",
       [](CatalogConnectionSpec& c) {
         // A variant id that is not known is reported as a need to migrate, unlike the broken
         // links in the rows above.
         c.members[0].edit_member = [](json::JsonValue& m) {
           m.as_object()
               .find("execution_variant")
               ->as_object()
               .insert_or_assign("variant_id", text_value("naive.default.v2"));
         };
       },
       "MIGRATION_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CatalogConnectionSpec connection = testing::default_catalog_connection();
    c.edit(connection);
    expect_code(manifests({connection}, c.at), c.code);
  }
}

// The second argument picks the first member a connection uses: the first connection starts at
// member 0 and the second at member 2, two members each, so they do not overlap. The connections
// themselves must come in ascending order.
TEST_F(CatalogItemsTest, ManifestsComeInConnectionOrderWithMembersUsedOnce) {
  const CatalogConnectionSpec first = testing::default_catalog_connection(0, 0);
  const CatalogConnectionSpec second = testing::default_catalog_connection(1, 2);
  expect_code(manifests({second, first}), "MANAGED_BUNDLE_LINK_INVALID");
  auto ordered = manifests({first, second});
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(ordered->index.size(), 2u);
  EXPECT_EQ(ordered->index.at(first.connection_id).member_count, 2u);
  EXPECT_EQ(ordered->floors.size(), 2u);
  // Starting at member 1, this connection repeats the last member of the first. The connection
  // order is right, so the shared member is what fails.
  const CatalogConnectionSpec sharing = testing::default_catalog_connection(1, 1);
  expect_code(manifests({first, sharing}), "MANAGED_BUNDLE_LINK_INVALID");
}

// Walks one connection past its stored floor: the same document passes, other contents at the same
// version conflict, other contents at a higher version pass, and a version below the floor is a
// replay.
TEST_F(CatalogItemsTest, ManifestAgainstTheManifestFloor) {
  auto stored = manifests({testing::default_catalog_connection()});
  ASSERT_TRUE(stored);
  json::JsonObject floors;
  for (auto& [key, record] : stored->floors) floors.insert_or_assign(key, std::move(record));
  const json::JsonValue floor_map(std::move(floors));
  context_.manifest_floors = &floor_map;

  CatalogConnectionSpec same = testing::default_catalog_connection();
  expect_code(manifests({same}), "");  // the same document: signatures are deterministic
  CatalogConnectionSpec other = testing::default_catalog_connection();
  // Changes the contents and leaves the version at its default, the same as the floor's.
  other.members[0].edit_dns = true;
  expect_code(manifests({other}), "MANIFEST_VERSION_CONFLICT");
  other.manifest_version = 2;
  expect_code(manifests({other}), "");
  // Floors are stored per connection, so the record has to be looked up by the key made from the
  // binding, the device and the connection.
  const std::string key = connection_scope_key(scope_.account_device_binding_id, scope_.device_id,
                                               catalog_connection_id(0));
  json::JsonValue raised = json::clone_json_value(floor_map);
  raised.as_object().find(key)->as_object().insert_or_assign("manifest_version",
                                                             json::JsonValue::from_u64(2));
  // The floor is now at version 2, and the document that passed at the start of the test is one
  // version behind it.
  context_.manifest_floors = &raised;
  expect_code(manifests({same}), "MANIFEST_VERSION_REPLAY");
}

// Each row must pass as built and then fail once for each single change to it. The codes differ by
// kind: a wrong graph, version or node breaks the link, an unknown contract id asks for migration,
// and a value of the wrong type is reported with the manifest's signature code.
TEST(ExecutionVariant, TheNineLegacyRowsAndTheirBindings) {
  struct Row {
    std::string_view transport, variant, contract;
  };
  const std::vector<Row> rows = {
      {"naive", "naive.default.v1", "naive-user-pass-v1"},
      {"trust_tunnel", "trust_tunnel.default.v1", "trust-tunnel-user-pass-v1"},
      {"vless", "vless.websocket.v1", "vless-uuid-v1"},
      {"caskline", "caskline.direct.v1", "caskline-ssh-password-v1"},
      {"caskline", "caskline.direct_tls.v1", "caskline-ssh-key-v1"},
      {"caskline", "caskline.http_connect.v1", "caskline-ssh-password-v1"},
      {"caskline", "caskline.http_connect_tls.v1", "caskline-ssh-key-v1"},
      {"caskline", "caskline.websocket.v1", "caskline-ssh-key-v1"},
      {"caskline", "caskline.websocket_tls.v1", "caskline-ssh-password-v1"},
  };
  // Builds a member with just the two fields these checks are given, so no manifest, keyset or
  // fixture is needed.
  auto member = [](std::string_view transport, json::JsonValue variant) {
    json::JsonObject object;
    object.insert_or_assign("transport", text_value(transport));
    object.insert_or_assign("execution_variant", std::move(variant));
    return json::JsonValue(std::move(object));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variant);
    json::JsonValue variant =
        testing::legacy_execution_variant(row.transport, row.variant, row.contract);
    // The variant is cloned because member() takes it over and the edits below still need the
    // original.
    EXPECT_TRUE(check_execution_variant(member(row.transport, json::clone_json_value(variant))));
    // Every binding of the row is checked.
    using Edit = std::function<void(json::JsonObject&)>;
    const std::vector<std::pair<Edit, std::string_view>> edits = {
        {[](json::JsonObject& v) {
           v.insert_or_assign("graph_id", text_value("tgr_ZZZZZZZZZZZZZZZZZZZZZZ"));
         },
         "MANAGED_BUNDLE_LINK_INVALID"},
        {[](json::JsonObject& v) {
           v.insert_or_assign("graph_version", json::JsonValue::from_u64(2));
         },
         "MANAGED_BUNDLE_LINK_INVALID"},
        {[](json::JsonObject& v) {
           v.insert_or_assign("credential_contract_version", json::JsonValue::from_u64(2));
         },
         "MANAGED_BUNDLE_LINK_INVALID"},
        {[](json::JsonObject& v) {
           v.find("transport_nodes")
               ->as_array()[0]
               .as_object()
               .insert_or_assign("node_id", text_value("other"));
         },
         "MANAGED_BUNDLE_LINK_INVALID"},
        {[](json::JsonObject& v) {
           // The copy is a correct node in itself, so this shows that the number of nodes is
           // checked and not only the first one.
           auto& nodes = v.find("transport_nodes")->as_array();
           nodes.push_back(json::clone_json_value(nodes[0]));
         },
         "MANAGED_BUNDLE_LINK_INVALID"},
        {[](json::JsonObject& v) {
           v.insert_or_assign("credential_contract_id", text_value("other-v1"));
         },
         "MIGRATION_REQUIRED"},
        {[](json::JsonObject& v) { v.insert_or_assign("graph_id", json::JsonValue::from_u64(1)); },
         "MANIFEST_SIGNATURE_INVALID"},
    };
    for (const auto& [edit, code] : edits) {
      // Each edit starts from an untouched clone, so the code it gets comes from that one change.
      json::JsonValue changed = json::clone_json_value(variant);
      edit(changed.as_object());
      auto checked = check_execution_variant(member(row.transport, std::move(changed)));
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), code);
    }
  }
  // The caskline websocket row with the key contract needs its own graph and node.
  const json::JsonValue websocket =
      testing::legacy_execution_variant("caskline", "caskline.websocket.v1", "caskline-ssh-key-v1");
  // The rows above take their ids from a helper, which would hide a change made to the helper and
  // the check together. These literals fix the values for one row.
  EXPECT_EQ(*websocket.find("graph_id"), text_value("tgr_kKfgIWDYVa9o-6dKInMHqR"));
  EXPECT_EQ(*websocket.find("transport_nodes")->as_array()[0].find("node_id"), text_value("cask"));
}

// The window is checked first, with the journal's own floors, and the version rules after it
// against a floor taken from a verified snapshot. A snapshot passes 899 s after issue and has
// expired at 900.
TEST_F(CatalogItemsTest, RoutingWindowAndVersion) {
  const std::vector<CatalogConnectionSpec> one = {testing::default_catalog_connection()};
  expect_code(routing(one, 899), "");
  expect_code(routing(one, 900), "ROUTING_EXPIRED");
  expect_code(routing(one, 0,
                      [](json::JsonValue& payload) {
                        // This end is one second short of a day after issue and is refused, so the
                        // grace period is not checked against an upper limit alone.
                        const DateTime issued =
                            *parse_rfc3339(payload.find("issued_at")->as_string());
                        payload.as_object().insert_or_assign(
                            "offline_grace_until", text_value(timestamp(shifted(issued, 86399))));
                      }),
              "ROUTING_SIGNATURE_INVALID");

  // The value returned by a successful check is what serves as the floor record. It is stored
  // under the catalog's key, not under a connection's.
  auto stored = routing(one);
  ASSERT_TRUE(stored);
  json::JsonObject floors;
  floors.insert_or_assign(
      catalog_scope_key(scope_.account_device_binding_id, scope_.device_id, kCatalog),
      std::move(*stored));
  const json::JsonValue floor_map(std::move(floors));
  context_.routing_floors = &floor_map;
  expect_code(routing(one), "");
  expect_code(routing(one, 0, nullptr, 2), "");
  std::vector<CatalogConnectionSpec> changed = one;
  // Only the retryable failures of one member change while the version stays 1. That is enough to
  // make it another document, which conflicts with the stored one.
  changed[0].members[1].retryable_failures = {};
  expect_code(routing(changed), "ROUTING_VERSION_CONFLICT");
  json::JsonValue raised = json::clone_json_value(floor_map);
  // The map holds a single entry, so its first element is the floor of this catalog.
  raised.as_object().begin()->value.as_object().insert_or_assign("routing_version",
                                                                 json::JsonValue::from_u64(2));
  context_.routing_floors = &raised;
  expect_code(routing(one), "ROUTING_VERSION_REPLAY");
}

// Each edit is made before the manifests and the snapshot are minted, so both carry it and agree
// with each other. A row then fails on the rule it names, except where it makes them disagree on
// purpose.
TEST_F(CatalogItemsTest, RouteRules) {
  // Adds a third member to the default two, so that a limit on attempts can be compared with the
  // enabled members and not with the length of the list.
  auto three = [] {
    CatalogConnectionSpec c = testing::default_catalog_connection();
    CatalogMemberSpec third;
    third.member_id = catalog_member_id(2);
    c.members.push_back(third);
    return c;
  };
  using Edit = std::function<void(std::vector<CatalogConnectionSpec>&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"one of three enabled, max_attempts 2",
       [&](auto& cs) {
         cs = {three()};
         cs[0].members[1].enabled = cs[0].members[2].enabled = false;
         // One member is enabled and two attempts are asked for. The next row has the same members
         // without this line and passes, so the limit follows the enabled count of 1 and not the
         // total of 3.
         cs[0].max_attempts = 2;
       },
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"one of three enabled, max_attempts 1",
       [&](auto& cs) {
         cs = {three()};
         cs[0].members[1].enabled = cs[0].members[2].enabled = false;
       },
       ""},
      {"a disabled route with an enabled member", [](auto& cs) { cs[0].enabled = false; },
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"a disabled route without enabled members",
       [](auto& cs) {
         cs[0].enabled = false;
         // A disabled route is accepted only once its members are disabled as well; the row before
         // leaves them enabled and fails.
         for (auto& m : cs[0].members) m.enabled = false;
       },
       ""},
      {"group 3, orders 1 then 2", [](auto& cs) { cs[0].group_order = 3; }, ""},
      {"group 3, orders 2 then 1",
       [](auto& cs) {
         // The group number itself is fine, as the row before shows. What fails is that the
         // members' order numbers fall from 2 to 1 along the list.
         cs[0].group_order = 3;
         cs[0].members[0].member_order = 2;
         cs[0].members[1].member_order = 1;
       },
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"two routes in group 3",
       [](auto& cs) {
         // The second connection starts at member 2, so it shares no member with the first and the
         // equal group number is the only thing wrong.
         cs.push_back(testing::default_catalog_connection(1, 2));
         cs[0].group_order = cs[1].group_order = 3;
       },
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"failures out of order",
       [](auto& cs) {
         // The required order is not alphabetical: "handshake_timeout" has to come before
         // "engine_start_failed", as the next row confirms.
         cs[0].members[0].retryable_failures = {"engine_start_failed", "handshake_timeout"};
       },
       "ROUTING_SIGNATURE_INVALID"},
      {"failures in order",
       [](auto& cs) {
         cs[0].members[0].retryable_failures = {"handshake_timeout", "engine_start_failed"};
       },
       ""},
      {"a failure twice",
       [](auto& cs) {
         // The order has to be strict, so a repeated failure is refused with the same code as a
         // wrong order.
         cs[0].members[0].retryable_failures = {"handshake_timeout", "handshake_timeout"};
       },
       "ROUTING_SIGNATURE_INVALID"},
      {"a member of another transport than its envelope",
       [](auto& cs) {
         // Only the manifest's member changes; the spec keeps its transport, and the envelope
         // index is built from the spec. The variant is replaced along with the transport, so that
         // the member does not contradict itself.
         cs[0].members[0].edit_member = [](json::JsonValue& m) {
           m.as_object().insert_or_assign("transport", text_value("trust_tunnel"));
           m.as_object().insert_or_assign(
               "execution_variant", testing::legacy_execution_variant("trust_tunnel", "", ""));
         };
       },
       "MANAGED_BUNDLE_LINK_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CatalogConnectionSpec> connections = {testing::default_catalog_connection()};
    c.edit(connections);
    expect_code(routing(connections), c.code);
  }
}

// Calls the check with an index written by hand, because routing() would derive one from the same
// specs and the two would agree on the generation.
TEST_F(CatalogItemsTest, RoutingAgreesWithTheEnvelopes) {
  const std::vector<CatalogConnectionSpec> one = {testing::default_catalog_connection()};
  auto verified = manifests(one);
  ASSERT_TRUE(verified);
  const json::JsonValue snapshot = provider_.routing(kCatalog, one, 1, now_, nullptr);
  EnvelopeIndex index;
  for (const auto& m : one[0].members) index.emplace(m.member_id, EnvelopeEntry{"naive", 1});
  expect_code(verify_routing_snapshot(snapshot, keyset_payload_, context_, now_, kCatalog,
                                      verified->index, index),
              "");
  EnvelopeIndex newer = index;
  newer.at(catalog_member_id(1)).credential_generation = 2;  // the route requires 1
  expect_code(verify_routing_snapshot(snapshot, keyset_payload_, context_, now_, kCatalog,
                                      verified->index, newer),
              "MANAGED_BUNDLE_LINK_INVALID");
  EnvelopeIndex extra = index;
  // Member 9 is in none of the routes. An envelope that is not routed makes the check fail and is
  // not simply ignored.
  extra.emplace(catalog_member_id(9), EnvelopeEntry{"naive", 1});
  expect_code(verify_routing_snapshot(snapshot, keyset_payload_, context_, now_, kCatalog,
                                      verified->index, extra),
              "MANAGED_BUNDLE_LINK_INVALID");
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
