// Opening one member of a verified catalog bundle: the envelope's strict
// fields, the unwrap through the device key, the decryption, the payload's
// canonical form and its fit to the manifest, and the one journal commit.

#include <gtest/gtest.h>

#include <functional>

#include "catalog_fixture.h"
#include "delivery/catalog/member_credentials.h"
#include "json/reader.h"

namespace tessaryn::delivery::catalog {
namespace {

using testing::catalog_member_id;

json::JsonValue parse(std::string_view text) { return *json::parse_strict_json(text); }

// The reference reaches into a bundle that has already been verified. Edits through it come after
// the signature checks, so a failure that follows belongs to the opening of the member.
json::JsonArray& envelopes_of(VerifiedManagedBundle& bundle) {
  return testing::signed_payload(bundle.bundle)
      .as_object()
      .find("credential_envelopes")
      ->as_array();
}
json::JsonObject& transcript_of(json::JsonValue& envelope) {
  return envelope.as_object().find("signed_transcript")->as_object();
}

// A caskline member: key contract, direct, no TLS.
CatalogMemberSpec caskline_member() {
  CatalogMemberSpec member;
  member.member_id = catalog_member_id(0);
  member.transport = "caskline";
  member.variant_id = "caskline.direct.v1";
  member.credential_contract_id = "caskline-ssh-key-v1";
  return member;
}

// The same with a canonical secret payload of exactly `size` bytes (more
// than 40000).
CatalogMemberSpec caskline_of_size(std::size_t size) {
  // The size is reached in two steps. Four fields take 8192 bytes of filler each and the private
  // key is a single byte; the payload is measured, and the key is then stretched by the
  // difference. If the measure were 34000 and the target 65536, the key would get 1 + 65536 -
  // 34000 = 31537 bytes, replacing the one already counted.
  CatalogMemberSpec member = caskline_member();
  json::JsonValue profile = testing::catalog_profile(member);
  json::JsonObject& object = profile.as_object();
  const std::string filler(8192, 'f');
  object.insert_or_assign("username", json::JsonValue(filler));
  json::JsonObject& auth = object.find("auth")->as_object();
  auth.insert_or_assign("passphrase", json::JsonValue(filler));
  object.find("tunnel_transport")->as_object().insert_or_assign("payload", json::JsonValue(filler));
  json::JsonObject socks;
  socks.insert_or_assign("username", json::JsonValue(filler));
  socks.insert_or_assign("password", json::JsonValue(""));
  object.insert_or_assign("socks_auth", json::JsonValue(std::move(socks)));
  auth.insert_or_assign("private_key", json::JsonValue("k"));
  member.profile = json::clone_json_value(profile);
  // The measure needs the filled profile in place, so it comes after the assignment above. A size
  // below the measure would wrap the unsigned subtraction, which is why small sizes are ruled out.
  // The letter k needs no escaping in JSON, so each one adds exactly one byte.
  const std::size_t base = testing::canonical_text(testing::catalog_secret_payload(member)).size();
  member.profile.as_object().find("auth")->as_object().insert_or_assign(
      "private_key", json::JsonValue(std::string(1 + size - base, 'k')));
  return member;
}

// Damages one thing at a time in an envelope, then in what the key store gives back. The same code
// comes out each time, so a caller cannot tell from it which step failed.
TEST_F(CatalogRoadTest, EnvelopeFieldsAndTheKeyStore) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  const std::string bundle_text = text(spec());
  using Edit = std::function<void(json::JsonObject & transcript)>;
  struct Case {
    const char* what;
    Edit edit;
  };
  // Makes an edit that rewrites one text member of the transcript in place. The member must exist,
  // and its name is held as a view, which is fine for the literals passed here.
  auto set = [](std::string_view member, std::function<std::string(std::string)> change) {
    return [member, change](json::JsonObject& transcript) {
      json::JsonValue* value = transcript.find(member);
      *value = json::JsonValue(change(std::string(value->as_string())));
    };
  };
  // The padded nonce keeps its 16 characters, 14 of text and two of padding, so length alone would
  // not reveal it. Twenty characters of the tag decode to 15 bytes, one short of a full GCM tag.
  const std::vector<Case> cases = {
      {"encrypted_key with stray trailing bits", set("encrypted_key",
                                                     [](std::string t) {
                                                       t.back() = t.back() == 'A' ? 'B' : 'A';
                                                       return t;
                                                     })},
      {"a padded nonce", set("nonce", [](std::string t) { return t.substr(0, 14) + "=="; })},
      {"a 15-byte tag", set("tag", [](std::string t) { return t.substr(0, 20); })},
      {"a changed tag", set("tag",
                            [](std::string t) {
                              // The first character changes whatever it was: an A becomes B and
                              // anything else becomes A. The tag keeps its form and length, so
                              // only authentication can refuse it.
                              t[0] = t[0] == 'A' ? 'B' : 'A';
                              return t;
                            })},
      {"no ciphertext", [](json::JsonObject& t) { t.erase("ciphertext"); }},
      {"a header value changed",
       [](json::JsonObject& t) {
         // The new id is well formed, but the header is authenticated together with the
         // ciphertext, so it can no longer be changed without the opening failing.
         t.find("protected")
             ->as_object()
             .insert_or_assign("envelope_id", json::JsonValue("env_ChangedChangedChanged0"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The edit alters the bundle in place, so each case verifies the text again to start from an
    // intact one.
    VerifiedManagedBundle bundle = verified(bundle_text);
    c.edit(transcript_of(envelopes_of(bundle)[0]));
    expect_code(open_verified(bundle, catalog_member_id(0)), "CREDENTIAL_ENVELOPE_DECRYPT_FAILED");
  }

  // The unwrapped content key must be exactly 32 bytes for AES-256; these are the sizes just below
  // and just above.
  for (std::size_t size : {31u, 33u}) {
    SCOPED_TRACE(size);
    device_->fake_provider().replace_plaintext_size(size);
    expect_code(open(bundle_text, catalog_member_id(0)), "CREDENTIAL_ENVELOPE_DECRYPT_FAILED");
  }
  // The provider keeps its setting, so the size goes back to 32 first. Otherwise the next failure
  // could come from the wrong key size and not from the status the provider reports.
  device_->fake_provider().replace_plaintext_size(32);
  device_->fake_provider().fail(testing::FakeKeyStorageProvider::Call::kDecrypt,
                                platform::KeyStatus::kBadData);
  expect_code(open(bundle_text, catalog_member_id(0)), "CREDENTIAL_ENVELOPE_DECRYPT_FAILED");
}

TEST_F(CatalogRoadTest, FindingTheMembersEnvelope) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  VerifiedManagedBundle bundle = verified(text(spec()));
  expect_code(open_verified(bundle, catalog_member_id(5)), "CREDENTIAL_ENVELOPE_NOT_FOUND");
  // Two envelopes for one member: the first in array order is opened.
  json::JsonArray& envelopes = envelopes_of(bundle);
  // Cloned before the array grows, while the first envelope is still intact.
  json::JsonValue broken = json::clone_json_value(envelopes[0]);
  // Twenty-two characters decode to 16 bytes, so this tag has the right form and fails only on
  // authentication. If the second envelope were the one opened, the expected success below would
  // turn into a decrypt error.
  transcript_of(broken).insert_or_assign("tag", json::JsonValue(std::string(22, 'A')));
  envelopes.push_back(std::move(broken));
  expect_code(open_verified(bundle, catalog_member_id(0)), "");
  // The same member that has just opened is now reported as not found, so the answer depends on
  // the envelopes in the bundle and not on the manifest that still lists the member.
  envelopes.clear();
  expect_code(open_verified(bundle, catalog_member_id(0)), "CREDENTIAL_ENVELOPE_NOT_FOUND");
}

TEST_F(CatalogRoadTest, PlaintextSizeAndCanonicalForm) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  CatalogBundleSpec bundle_spec = spec();
  bundle_spec.connections.push_back(testing::default_catalog_connection());
  // The caskline member goes into the bundle itself, so that the manifest describes the member
  // whose envelopes are swapped in later.
  bundle_spec.connections[0].members[0] = caskline_member();
  const std::string bundle_text = text(bundle_spec);
  const DateTime issued = now_;
  // Puts a newly made envelope for `member` into an already verified bundle. It is made for the
  // device's own key, so unwrapping and decryption work and a refusal has to come from the
  // plaintext inside.
  auto swapped = [&](const CatalogMemberSpec& member) {
    VerifiedManagedBundle bundle = verified(bundle_text);
    envelopes_of(bundle)[0] = provider_.envelope(scope_, public_key_, member, issued);
    return bundle;
  };
  struct Case {
    const char* what;
    CatalogMemberSpec member;
    std::string_view code;
  };
  auto edited = [](std::function<void(std::string&)> edit) {
    CatalogMemberSpec member = caskline_member();
    member.edit_plaintext = std::move(edit);
    return member;
  };
  // Guards the two boundary cases: if the helper missed its size by a byte, they would no longer
  // test the 65536 limit.
  for (std::size_t size : {65536u, 65537u})
    ASSERT_EQ(
        testing::canonical_text(testing::catalog_secret_payload(caskline_of_size(size))).size(),
        size);
  const std::vector<Case> cases = {
      {"exactly 65536 bytes", caskline_of_size(65536), ""},
      {"65537 bytes", caskline_of_size(65537), "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
      {"a space after a colon", edited([](std::string& t) { t.insert(t.find(':') + 1, " "); }),
       "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
      {"a final newline", edited([](std::string& t) { t += "\n"; }),
       "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
      {"members out of canonical order", edited([](std::string& t) {
         // Moves the last member to the front. For example {"a":1,"transport":"caskline"} becomes
         // {"transport":"caskline","a":1}. The content is equal as a JSON value, so the refusal is
         // about the order of the bytes alone.
         const std::string last = R"(,"transport":"caskline"})";
         t = R"({"transport":"caskline",)" + t.substr(1, t.size() - 1 - last.size()) + "}";
       }),
       "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
      {"the header's transport differs", edited([](std::string& t) {
         // The profile has a transport of its own, so rfind picks the last one, the payload's
         // outer member. The 22 is the length of the replaced text. The result is still canonical
         // and differs from the header in its transport.
         t.replace(t.rfind(R"("transport":"caskline")"), 22, R"("transport":"naive")");
       }),
       "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
      {"an empty plaintext", edited([](std::string& t) { t.clear(); }),
       "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_code(open_verified(swapped(c.member), catalog_member_id(0)), c.code);
  }
}

// Moves one header member to another place in the bundle's text and expects the member to open all
// the same. Nothing is signed or encrypted again, so the signatures have to hold over the
// canonical form too.
TEST_F(CatalogRoadTest, TheAssociatedDataIsTheCanonicalHeader) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  // Member order in the bundle's text does not matter: the header is read
  // as a value and its canonical form authenticated.
  std::string bundle_text = text(spec());
  // The text includes the comma that follows the member, so cutting it out leaves valid JSON.
  const std::string algorithm = R"("algorithm":"rsa-oaep-3072-sha256-mgf1-sha256+a256gcm",)";
  const std::size_t at = bundle_text.find(algorithm);
  ASSERT_NE(at, std::string::npos);
  bundle_text.erase(at, algorithm.size());
  const std::string closing = R"("connect_only":true}})";
  // Searching from the cut finds the end of the same header. The first brace closes the inner
  // object with connect_only, the second closes the header.
  const std::size_t end = bundle_text.find(closing, at);
  ASSERT_NE(end, std::string::npos);
  // The member goes in between the two braces: the inner object is closed, a comma follows, then
  // the algorithm without its own trailing comma, then the brace that ends the header.
  bundle_text.replace(end, closing.size(),
                      R"("connect_only":true},)" + algorithm.substr(0, algorithm.size() - 1) + "}");
  auto opened = open(bundle_text, catalog_member_id(0));
  ASSERT_TRUE(opened) << opened.error();
}

TEST_F(CatalogRoadTest, ACasklineMemberOpensWithItsVariant) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  CatalogBundleSpec bundle_spec = spec();
  bundle_spec.connections.push_back(testing::default_catalog_connection());
  // A reference, so the assignments below change the bundle's specification before text() builds
  // the bundle from it.
  CatalogMemberSpec& member = bundle_spec.connections[0].members[0];
  member.transport = "caskline";
  member.variant_id = "caskline.direct_tls.v1";
  member.credential_contract_id = "caskline-ssh-key-v1";
  auto opened = open(text(bundle_spec), catalog_member_id(0));
  ASSERT_TRUE(opened) << opened.error();
  // The opened credentials are moved in, so `opened` must not be used after this. The assertions
  // go by the payload.
  auto payload = build_member_secret_payload(std::move(*opened));
  ASSERT_TRUE(payload) << payload.error();
  EXPECT_EQ(payload->transport, ipc::TransportKind::caskline);
  EXPECT_EQ(*payload->profile.find("auth")->find("mode"), json::JsonValue("key"));
}

// Checks the rule directly on hand-made values, without a device. The auth mode must fit the
// credential contract, while the tunnel mode and its TLS flag must fit the variant. So key, direct
// and use_tls true call for caskline.direct_tls.v1 with caskline-ssh-key-v1.
TEST(CatalogMemberVariant, TheProfileSelectsTheCasklineVariant) {
  auto member = [](std::string_view transport, std::string_view variant,
                   std::string_view contract) {
    json::JsonObject object;
    object.insert_or_assign("transport", json::JsonValue(transport));
    object.insert_or_assign("execution_variant",
                            testing::legacy_execution_variant(transport, variant, contract));
    return json::JsonValue(std::move(object));
  };
  auto profile = [](std::string_view auth, std::string_view mode, std::string_view flag,
                    bool value) {
    json::JsonObject tunnel;
    tunnel.insert_or_assign("mode", json::JsonValue(mode));
    if (!flag.empty()) tunnel.insert_or_assign(flag, json::JsonValue(value));
    json::JsonObject auth_object;
    auth_object.insert_or_assign("mode", json::JsonValue(auth));
    json::JsonObject object;
    object.insert_or_assign("transport", json::JsonValue("caskline"));
    object.insert_or_assign("auth", json::JsonValue(std::move(auth_object)));
    object.insert_or_assign("tunnel_transport", json::JsonValue(std::move(tunnel)));
    return json::JsonValue(std::move(object));
  };
  struct Case {
    const char* what;
    json::JsonValue member, profile;
    std::string_view code;
  };
  std::vector<Case> cases;
  cases.push_back({"key, direct, TLS",
                   member("caskline", "caskline.direct_tls.v1", "caskline-ssh-key-v1"),
                   profile("key", "direct", "use_tls", true), ""});
  // The variant is right and the contract alone is wrong; the next case is the reverse, with the
  // right contract and a profile that has TLS switched off.
  cases.push_back({"key, direct, TLS, password contract",
                   member("caskline", "caskline.direct_tls.v1", "caskline-ssh-password-v1"),
                   profile("key", "direct", "use_tls", true), "MANAGED_BUNDLE_LINK_INVALID"});
  cases.push_back({"key, direct, no TLS against the TLS variant",
                   member("caskline", "caskline.direct_tls.v1", "caskline-ssh-key-v1"),
                   profile("key", "direct", "use_tls", false), "MANAGED_BUNDLE_LINK_INVALID"});
  cases.push_back({"password, websocket, TLS",
                   member("caskline", "caskline.websocket_tls.v1", "caskline-ssh-password-v1"),
                   profile("password", "websocket", "use_tls", true), ""});
  // For HTTP CONNECT the TLS choice is read from tls_after_connect, not from use_tls.
  cases.push_back({"password, HTTP CONNECT, TLS after connect",
                   member("caskline", "caskline.http_connect_tls.v1", "caskline-ssh-password-v1"),
                   profile("password", "http_connect", "tls_after_connect", true), ""});
  // use_tls false would suit the variant without TLS if it were read here. The refusal shows that
  // a missing tls_after_connect is not taken as false.
  cases.push_back({"HTTP CONNECT with use_tls in place of its flag",
                   member("caskline", "caskline.http_connect.v1", "caskline-ssh-password-v1"),
                   profile("password", "http_connect", "use_tls", false),
                   "MANAGED_BUNDLE_LINK_INVALID"});
  cases.push_back({"an unknown auth mode",
                   member("caskline", "caskline.direct.v1", "caskline-ssh-password-v1"),
                   profile("token", "direct", "use_tls", false), "MANAGED_BUNDLE_LINK_INVALID"});
  cases.push_back({"a naive profile for a caskline member",
                   member("caskline", "caskline.direct.v1", "caskline-ssh-password-v1"),
                   parse(R"({"transport":"naive"})"), "MANAGED_BUNDLE_LINK_INVALID"});
  // A naive member passes with a profile that holds nothing but its transport, so the auth and
  // tunnel rules apply to caskline alone here.
  cases.push_back({"a naive member", member("naive", "naive.default.v1", "naive-user-pass-v1"),
                   parse(R"({"transport":"naive"})"), ""});
  // An unknown variant gets its own code: the profile does not contradict the member, but this
  // build does not know the variant.
  cases.push_back({"an unknown variant", member("naive", "naive.default.v2", "naive-user-pass-v1"),
                   parse(R"({"transport":"naive"})"), "MIGRATION_REQUIRED"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_member_profile_variant(c.member, c.profile);
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.code);
    }
  }
}

// m1 is listed once and found. m2 is listed in two manifests and is refused, not resolved to the
// first one, with the same code as m3, which is listed nowhere.
TEST(CatalogMemberVariant, AMemberListedInTwoManifests) {
  const json::JsonValue payload = parse(
      R"({"connection_manifests":[)"
      R"({"signed_transcript":{"payload":{"members":[{"member_id":"m1"},{"member_id":"m2"}]}}},)"
      R"({"signed_transcript":{"payload":{"members":[{"member_id":"m2"}]}}}]})");
  EXPECT_TRUE(find_bundle_manifest_member(payload, "m1"));
  for (std::string_view id : {"m2", "m3"}) {
    auto found = find_bundle_manifest_member(payload, id);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "MANAGED_BUNDLE_LINK_INVALID");
  }
  // Without a connection_manifests member there is nothing to search, which counts as an
  // incomplete bundle and not as an unknown member.
  auto none = find_bundle_manifest_member(parse(R"({})"), "m1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "MANAGED_BUNDLE_INCOMPLETE");
}

TEST_F(CatalogRoadTest, WhatTheJournalCommitDecides) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  const std::string bundle_text = text(spec());
  // Both copies are verified before anything is committed, so each carries what was true of the
  // journal at that moment.
  VerifiedManagedBundle fresh = verified(bundle_text);
  // A bundle said to be recorded that would still change the journal.
  VerifiedManagedBundle claimed = verified(bundle_text);
  // The flag says the journal already holds this bundle, but it does not. The opening is refused
  // and the sequence stays where it was, so nothing was written.
  claimed.same_as_floor = true;
  const std::uint64_t before = sequence();
  expect_code(open_verified(claimed, catalog_member_id(0)), "PROTECTED_STATE_UNAVAILABLE");
  EXPECT_EQ(sequence(), before);
  // The first real opening raises the sequence by exactly one, so all that the bundle brings goes
  // into a single commit.
  expect_code(open_verified(fresh, catalog_member_id(0)), "");
  EXPECT_EQ(sequence(), before + 1);
  // The same facts again, not marked as recorded: nothing would change.
  expect_code(open_verified(fresh, catalog_member_id(1)), "PROTECTED_JOURNAL_CONFLICT");
  EXPECT_EQ(sequence(), before + 1);
}

TEST_F(CatalogRoadTest, TheInstallationsMinimumNeverFalls) {
  SKIP_WITHOUT_TEST_PROFILE_ROOT();
  // Verified while the installation still accepts legacy bundles. The minimum is raised only
  // afterwards, so the refusal shows that the opening reads the journal again and does not rely on
  // what held at verification.
  VerifiedManagedBundle legacy = verified(text(spec()));
  device_->plant(document_with_minimum("envelope_enforced"));
  expect_code(open_verified(legacy, catalog_member_id(0)), "MANAGED_ENVELOPE_REQUIRED");
}

TEST(CatalogSecretPayload, TheRendererPayloadOfAnOpenedMember) {
  // Builds opened credentials around any secret text, so the conversion can be tested without a
  // bundle, a key or a decryption.
  auto opened = [](std::string_view transport, std::string_view secret) {
    return OpenedMemberCredentials{"mem_0000000000000000000000", std::string(transport),
                                   crypto::SecretString(secret)};
  };
  // The payload takes over the contents of the secret's profile member, while the transport and
  // the member id come from the credentials around it.
  auto vless = build_member_secret_payload(opened("vless", R"({"profile":{"uuid":"u"}})"));
  ASSERT_TRUE(vless) << vless.error();
  EXPECT_EQ(vless->transport, ipc::TransportKind::vless);
  EXPECT_EQ(vless->member_id, "mem_0000000000000000000000");
  EXPECT_EQ(vless->profile, parse(R"({"uuid":"u"})"));
  struct Case {
    const char* transport;
    const char* secret;
    std::string_view code;
  };
  // An unknown transport is a matter of migration, even with a well-formed secret. The other
  // secrets are unusable as payloads: an array in place of an object, an object without a profile,
  // and a text with the byte 0xff, which cannot occur in UTF-8.
  for (const Case& c :
       {Case{"quic", R"({"profile":{}})", "MIGRATION_REQUIRED"},
        Case{"naive", R"([{"profile":{}}])", "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
        Case{"naive", R"({"member_id":"m"})", "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"},
        Case{"naive", "{\"profile\":\xff}", "CREDENTIAL_ENVELOPE_DECRYPT_FAILED"}}) {
    SCOPED_TRACE(c.secret);
    auto payload = build_member_secret_payload(opened(c.transport, c.secret));
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), c.code);
  }
}

}  // namespace
}  // namespace tessaryn::delivery::catalog
