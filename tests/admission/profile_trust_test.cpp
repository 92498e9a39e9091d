// The profile trust verifier against keysets and signed objects minted by the
// test provider at the test's clock: each rule of the chain from the built-in
// root to a keyset and from a keyset key to an object, at its edges.

#include "admission/profile_trust.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "crypto/base64.h"
#include "error_text.h"
#include "json_text.h"
#include "profile_provider.h"
#include "tessaryn_paths.h"

namespace tessaryn::admission {
namespace {

using json::JsonValue;
using testing::error_text;
using testing::shifted;
using testing::TestProfileProvider;
using testing::timestamp;

// Keysets and signed objects are minted around this fixed instant and then verified, with one rule
// tested at a time. The usual path is to build a payload, edit it, sign it and pass it to
// verify(), which uses the verifier made in SetUp. An accepted keyset yields a floor, and that
// floor is the input against which later keysets and receipts are judged. error_text gives an
// error code, or an empty text on success.
const DateTime kNow = *parse_rfc3339("2026-06-01T12:00:00Z");

// The test provider signs under the test root, so a build with another root would refuse every
// keyset here; the fixture then skips its tests.
bool test_anchors() { return built_in_profile_root().key_id == testing::kTestProfileRootKeyId; }

class ProfileTrustTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the bodies may dereference
  // verifier_ without a check.
  void SetUp() override {
    if (!test_anchors()) GTEST_SKIP() << "the build does not carry the test profile root";
    auto built = build_profile_trust_verifier();
    ASSERT_TRUE(built) << built.error();
    verifier_.emplace(std::move(*built));
  }

  // Adds the member if it is missing and replaces it otherwise, so the same helper can also give a
  // key a member its state does not allow.
  static void set(JsonValue& object, std::string_view name, JsonValue value) {
    object.as_object().insert_or_assign(name, std::move(value));
  }
  static void set_time(JsonValue& object, std::string_view name, DateTime at) {
    set(object, name, JsonValue(timestamp(at)));
  }
  static JsonValue absent_floor() { return testing::parse(R"({"state":"absent"})"); }
  // The result must hold a value. The clone lets the floor outlive it, which matters where a
  // temporary is passed in.
  static JsonValue floor_of(const Result<VerifiedKeyset>& verified) {
    return json::clone_json_value(verified->floor);
  }

  // Defaults to kNow, so a case can move the times in the payload and leave the clock alone, or
  // the other way round.
  Result<VerifiedKeyset> verify(const JsonValue& keyset, const JsonValue& floor,
                                DateTime now = kNow,
                                std::optional<DateTime> reference = std::nullopt) {
    return verify_profile_keyset(*verifier_, keyset, now, floor, reference);
  }

  TestProfileProvider provider_;
  std::optional<ProfileTrustVerifier> verifier_;
};

// Payload edits, each against an absent floor.
struct KeysetCase {
  const char* name;
  // Runs before signing, so the signature covers the edited payload.
  std::function<void(JsonValue& payload)> edit;
  const char* root_key_id;
  const char* expected;  // "" when accepted
};

TEST_F(ProfileTrustTest, KeysetRulesAgainstAnAbsentFloor) {
  // Returns a reference into the payload, so edits land in what gets signed. One case uses index
  // 1, so the payload must hold at least two keys.
  const auto key = [](JsonValue& payload, std::size_t i) -> JsonValue& {
    return payload.as_object().find("keys")->as_array()[i];
  };
  // The time limits are tested on both sides. An issued_at 300 seconds ahead of the clock passes
  // and 301 seconds is not yet valid; an expires_at equal to the clock is expired and one second
  // more is accepted. Order matters as well: refresh_after must lie after issued_at and not after
  // expires_at, and a key must retire later than it activates.
  const KeysetCase cases[] = {
      {"a fresh keyset", [](JsonValue&) {}, "", ""},
      {"another root id, validly signed", [](JsonValue&) {}, "prk_AnotherRootAAAAAAAAAAA",
       "PROFILE_KEYSET_INVALID"},
      {"issued exactly five minutes ahead",
       [](JsonValue& p) { set_time(p, "issued_at", shifted(kNow, 300)); }, "", ""},
      {"issued one second later still",
       [](JsonValue& p) { set_time(p, "issued_at", shifted(kNow, 301)); }, "",
       "PROFILE_KEYSET_NOT_YET_VALID"},
      {"expiring now",
       [](JsonValue& p) {
         // Moved back first because refresh_after must not be later than expires_at. Otherwise the
         // keyset would be refused as invalid, as a later case shows, and the expiry would never
         // be tested.
         set_time(p, "refresh_after", shifted(kNow, -60));
         set_time(p, "expires_at", kNow);
       },
       "", "PROFILE_KEYSET_EXPIRED"},
      {"expiring a second from now",
       [](JsonValue& p) {
         set_time(p, "refresh_after", shifted(kNow, -60));
         set_time(p, "expires_at", shifted(kNow, 1));
       },
       "", ""},
      {"refresh_after later than expires_at",
       [](JsonValue& p) { set_time(p, "expires_at", shifted(kNow, 1)); }, "", "PROFILE_KEYSET_INVALID"},
      {"refresh_after equal to issued_at",
       [](JsonValue& p) { set_time(p, "refresh_after", shifted(kNow, -3600)); }, "",
       "PROFILE_KEYSET_INVALID"},
      {"two keys with one id",
       [&](JsonValue& p) {
         set(key(p, 1), "key_id", JsonValue(TestProfileProvider::signing_key_id(0)));
       },
       "", "PROFILE_KEYSET_INVALID"},
      {"a key whose activate_at is its retire_at",
       [&](JsonValue& p) { set_time(key(p, 0), "retire_at", shifted(kNow, -86400)); }, "",
       "PROFILE_KEYSET_INVALID"},
      {"a retired key with revoked_at",
       [&](JsonValue& p) {
         set(key(p, 0), "state", JsonValue("retired"));
         // A revocation time belongs to a revoked key only, so a retired key that carries one
         // makes the whole keyset invalid.
         set_time(key(p, 0), "revoked_at", kNow);
       },
       "", "PROFILE_KEYSET_INVALID"},
      {"a revoked key without revocation_reason",
       [&](JsonValue& p) {
         set(key(p, 0), "state", JsonValue("revoked"));
         // The time is there but the reason is not. The next case adds the reason and is accepted,
         // so that member alone makes the difference.
         set_time(key(p, 0), "revoked_at", kNow);
       },
       "", "PROFILE_KEYSET_INVALID"},
      {"a revoked key with both members",
       [&](JsonValue& p) {
         set(key(p, 0), "state", JsonValue("revoked"));
         set_time(key(p, 0), "revoked_at", kNow);
         set(key(p, 0), "revocation_reason", JsonValue("lost"));
       },
       "", ""},
  };
  for (const KeysetCase& c : cases) {
    // Built anew for each case, so no edit carries over to the next.
    JsonValue payload = provider_.keyset_payload(3, kNow, 2);
    c.edit(payload);
    const std::string_view root = *c.root_key_id ? c.root_key_id : testing::kTestProfileRootKeyId;
    // Signing comes after the edit, so a refusal is due to the rule under test and not to a
    // signature that no longer fits. The case with another root id shows that a good signature
    // under the wrong id does not help.
    const JsonValue keyset = provider_.sign_keyset(payload, root);
    const auto verified = verify(keyset, absent_floor());
    EXPECT_EQ(error_text(verified), c.expected) << c.name;
    if (verified) {
      // The new floor takes its version from the keyset and holds the whole signed keyset, which
      // the receipt check needs later.
      EXPECT_EQ(verified->floor.find("keyset_version")->as_number().as_u64(), 3u) << c.name;
      EXPECT_EQ(*verified->floor.find("profile_keyset"), keyset) << c.name;
      EXPECT_EQ(*verified->payload.find("keyset_version"), *payload.find("keyset_version"));
    }
  }
}

TEST_F(ProfileTrustTest, TheFloorOnlyMovesForward) {
  const JsonValue five = provider_.sign_keyset(provider_.keyset_payload(5, kNow));
  const auto accepted = verify(five, absent_floor());
  ASSERT_TRUE(accepted) << accepted.error();
  const JsonValue floor = floor_of(accepted);
  // 43 characters are 32 bytes in unpadded base64url.
  EXPECT_EQ(floor.find("profile_keyset_digest")->as_string().size(), 43u);

  // The same version number over a different payload, so the digest differs from the floor's.
  JsonValue other_five_payload = provider_.keyset_payload(5, kNow, 2);
  const struct {
    const char* name;
    JsonValue keyset;
    const char* expected;
  } cases[] = {
      {"version 4", provider_.sign_keyset(provider_.keyset_payload(4, kNow)),
       "PROFILE_KEYSET_REPLAY"},
      {"version 5 with another digest", provider_.sign_keyset(other_five_payload),
       "PROFILE_KEYSET_CONFLICT"},
      {"version 5, the same keyset", json::clone_json_value(five), ""},
      {"version 6", provider_.sign_keyset(provider_.keyset_payload(6, kNow)), ""},
  };
  // The floor is the one of version 5 throughout, since accepting a keyset does not change it in
  // place. Against it 4 is a replay, 5 with another digest is a conflict, and the same 5 or a 6
  // passes.
  for (const auto& c : cases) EXPECT_EQ(error_text(verify(c.keyset, floor)), c.expected) << c.name;
}

TEST_F(ProfileTrustTest, AFloorOfNoKnownFormIsInvalidEvenForAGoodKeyset) {
  const JsonValue keyset = provider_.sign_keyset(provider_.keyset_payload(5, kNow));
  // An unknown state, no state, a text, null, and a present floor with its version as text and its
  // other members missing. None of them is read as an absent floor, which would let an old keyset
  // in again.
  for (const char* floor : {R"({"state":"weird"})", R"({})", R"("present")", "null",
                            R"({"state":"present","keyset_version":"5"})"}) {
    EXPECT_EQ(error_text(verify(keyset, testing::parse(floor))), "PROFILE_KEYSET_INVALID") << floor;
  }
}

TEST_F(ProfileTrustTest, AnExpiredKeysetStillVouchesForAReceiptIssuedInsideItsWindow) {
  // Must equal the expires_at that keyset_payload sets, thirty days after kNow, or the checks at
  // this edge and one second before it would miss the edge.
  const DateTime expires = shifted(kNow, 30 * 86400);
  const JsonValue keyset = provider_.sign_keyset(provider_.keyset_payload(5, kNow));
  const JsonValue floor = floor_of(verify(keyset, absent_floor()));
  const JsonValue receipt =
      provider_.sign_object(TestProfileProvider::receipt_payload(shifted(kNow, 60)), 0);
  const JsonValue challenge =
      provider_.sign_object(TestProfileProvider::challenge_payload(shifted(kNow, 60)), 0);

  // At exactly expires_at: a receipt from inside the window passes while the
  // floor holds this keyset, and nothing else does.
  EXPECT_EQ(error_text(verify_credential_receipt(*verifier_, keyset, receipt, expires, floor)), "");
  EXPECT_EQ(error_text(verify_credential_receipt(*verifier_, keyset, receipt, expires,
                                                 absent_floor())),
            "PROFILE_KEYSET_EXPIRED");
  // Version 4 is lower than the presented 5, so this floor can't cause a replay error. What is
  // missing is only that it holds the presented keyset, and so the expiry stands.
  const JsonValue other = provider_.sign_keyset(provider_.keyset_payload(4, kNow));
  EXPECT_EQ(error_text(verify_credential_receipt(*verifier_, keyset, receipt, expires,
                                                 floor_of(verify(other, absent_floor())))),
            "PROFILE_KEYSET_EXPIRED");
  // Without a receipt there is no reference time, so even the matching floor doesn't save the
  // keyset.
  EXPECT_EQ(error_text(verify(keyset, floor, expires)), "PROFILE_KEYSET_EXPIRED");
  // A challenge is never judged by a reference time.
  EXPECT_EQ(error_text(verify_credential_challenge(*verifier_, keyset, challenge, expires, floor)),
            "PROFILE_KEYSET_EXPIRED");
  // One second earlier the same challenge passes, so the refusal above was due to the time and not
  // to the challenge.
  EXPECT_EQ(error_text(verify_credential_challenge(*verifier_, keyset, challenge,
                                                   shifted(expires, -1), floor)),
            "");
  const auto verified = verify_credential_receipt(*verifier_, keyset, receipt, kNow, floor);
  ASSERT_TRUE(verified) << verified.error();
  // The caller gets the payload from inside signed_transcript, not the signed wrapper.
  EXPECT_EQ(verified->payload, *receipt.find("signed_transcript")->find("payload"));
}

// A key may sign from activate_at on and up to, but not including, retire_at, and only in the
// state active or retiring.
TEST_F(ProfileTrustTest, SignedObjectsAtTheEdgesOfTheirKeysWindow) {
  const DateTime activate = shifted(kNow, -86400);
  const DateTime retire = shifted(kNow, 86400);
  JsonValue payload = provider_.keyset_payload(1, kNow);
  json::JsonArray keys;
  // The position in this list is also the provider's key number, so signed_by(2) is signed by the
  // pending key.
  const char* states[] = {"active", "retiring", "pending", "retired", "revoked"};
  for (int key = 0; key < 5; ++key)
    keys.push_back(provider_.key_entry(key, activate, retire, states[key]));
  set(payload, "keys", JsonValue(std::move(keys)));
  // Objects are checked against the payload of a keyset that was itself accepted, so keys that are
  // pending, retired or revoked do not make a keyset invalid.
  const auto keyset = verify(provider_.sign_keyset(payload), absent_floor());
  ASSERT_TRUE(keyset) << keyset.error();

  const JsonValue object = testing::parse(R"({"item":1})");
  const auto signed_by = [&](int key) { return provider_.sign_object(object, key); };
  const auto check = [&](const JsonValue& signed_object, DateTime at) {
    // The last argument is the code the caller wants for a refusal, and a made-up one shows that
    // it comes back unchanged whatever the cause.
    return error_text(verify_keyset_signed_object(signed_object, keyset->payload, at, "MY_CODE"));
  };
  // The first instant of the window is inside it.
  EXPECT_EQ(check(signed_by(0), activate), "");
  EXPECT_EQ(check(signed_by(0), shifted(retire, -1)), "");
  // The last instant is outside, though a second before it the same signature passed.
  EXPECT_EQ(check(signed_by(0), retire), "MY_CODE");
  EXPECT_EQ(check(signed_by(0), shifted(activate, -1)), "MY_CODE");
  EXPECT_EQ(check(signed_by(1), kNow), "");
  for (int key : {2, 3, 4}) EXPECT_EQ(check(signed_by(key), kNow), "MY_CODE") << states[key];
  EXPECT_EQ(check(signed_by(5), kNow), "MY_CODE") << "a key the keyset does not hold";

  // The signature decodes exactly: padding or the standard alphabet fail.
  const std::string signature(signed_by(0).find("signature")->as_string());
  const auto bytes = crypto::decode_base64url(signature);
  ASSERT_TRUE(bytes);
  // The same bytes and no padding, so only the two characters that differ between the alphabets
  // can change.
  const std::string standard = crypto::encode_base64(*bytes, crypto::Base64Alphabet::kStandard,
                                                     crypto::Base64Padding::kUnpadded);
  // If the two texts were equal, the altered object would be the good one and the loop below would
  // test nothing.
  ASSERT_NE(standard, signature) << "the fixed signature should hold '-' or '_'";
  // A signature of 64 bytes leaves one byte over after groups of three, so "==" is its regular
  // padding. A lenient decoder would get the right bytes from it, and the refusal is for the form
  // alone.
  for (const std::string& form : {signature + "==", standard}) {
    JsonValue altered = signed_by(0);
    set(altered, "signature", JsonValue(form));
    EXPECT_EQ(check(altered, kNow), "MY_CODE") << form;
  }
}

// The public key is padded before signing, so the signature fits and the key's text is at fault. A
// key of 32 bytes takes a single "=", a signature of 64 bytes takes two.
TEST_F(ProfileTrustTest, APaddedKeyOrSignatureMakesTheKeysetInvalid) {
  JsonValue payload = provider_.keyset_payload(1, kNow);
  JsonValue& key = payload.as_object().find("keys")->as_array()[0];
  set(key, "public_key", JsonValue(provider_.signing_public_key(0) + "="));
  EXPECT_EQ(error_text(verify(provider_.sign_keyset(payload), absent_floor())),
            "PROFILE_KEYSET_INVALID");
  // Here the signature itself is altered, which can only be done after signing.
  JsonValue keyset = provider_.sign_keyset(provider_.keyset_payload(1, kNow));
  set(keyset, "signature", JsonValue(std::string(keyset.find("signature")->as_string()) + "=="));
  EXPECT_EQ(error_text(verify(keyset, absent_floor())), "PROFILE_KEYSET_INVALID");
}

TEST_F(ProfileTrustTest, ReceiptDigestsAreOfTheWholeCanonicalValue) {
  const JsonValue receipt =
      provider_.sign_object(TestProfileProvider::receipt_payload(kNow), 0);
  const auto digest = digest_credential_receipt(receipt);
  ASSERT_TRUE(digest);
  // The length of a 32-byte digest in unpadded base64url.
  EXPECT_EQ(digest->size(), 43u);
  EXPECT_EQ(error_text(digest_credential_receipt(testing::parse(R"({"a":null})"))),
            "CREDENTIAL_RECEIPT_INVALID");
}

// Uses no fixture: a verifier that can't be built needs neither the test root nor a signed object,
// so this runs in any build.
TEST(ProfileTrustBuild, ARootKeyThatIsNoPointIsRefused) {
  // A copy, so that only the public key differs from a root that is otherwise good.
  ProfileRoot root = built_in_profile_root();
  root.public_key.fill(0);
  root.public_key[0] = 1;  // the neutral element: small order
  EXPECT_EQ(error_text(build_profile_trust_verifier(root)), "PROFILE_KEYSET_INVALID");
  // Read as a coordinate this is larger than the prime of the curve's field, so the encoding is
  // refused before it could name a point.
  root.public_key.fill(0xff);  // not canonical
  EXPECT_EQ(error_text(build_profile_trust_verifier(root)), "PROFILE_KEYSET_INVALID");
}

// A keyset and receipt signed by python3-cryptography, not by our provider.
TEST_F(ProfileTrustTest, AKeysetAndReceiptSignedByAnIndependentSignerVerify) {
  // The clock's instant is passed along so that the script can date what it signs to suit kNow;
  // with the real time of day the result would depend on when the test runs.
  const std::string command = std::string("python3 ") + TESSARYN_SOURCE_DIR +
                              "/tests/peers/profile_signer.py " + TESSARYN_SOURCE_DIR +
                              "/tests/support/profile-root/ed25519-seed.hex " +
                              std::to_string(kNow.unix_seconds());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // Reads until the script closes its end. Closing the pipe earlier could cut the output short and
  // make the script fail.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, got);
  const int status = ::pclose(pipe);
  // Decided before parsing, because a failed run need not have printed JSON.
  if (status != 0) GTEST_SKIP() << "python3 with the cryptography module is not available";
  const JsonValue signed_pair = testing::parse(out);
  const JsonValue& keyset = *signed_pair.find("keyset");
  const JsonValue& receipt = *signed_pair.find("receipt");
  // The absent floor accepts whatever version the script signed, so the outcome rests on the
  // signatures and the rules alone.
  const auto verified = verify_credential_receipt(*verifier_, keyset, receipt, kNow, absent_floor());
  ASSERT_TRUE(verified) << verified.error();
  // The version is the script's own choice, so a change there has to be followed here.
  EXPECT_EQ(verified->floor.find("keyset_version")->as_number().as_u64(), 7u);
}

}  // namespace
}  // namespace tessaryn::admission
