/*
 * Drives verification of the signed update manifest from envelope text to outcome, with a fixed
 * clock and a test signing key. A test edits a valid release, signs it, wraps it in an envelope
 * and verifies that against a trust made of a public key and a URL prefix. The outcome has three
 * forms: an error text, a release to install, or success without a release when nothing newer is
 * offered. Where an input breaks several rules, the expected text also fixes the order of the
 * checks, so reordering them breaks tests. The last tests cover the addresses and the key built
 * into the program.
 */
#include "update_manifest/verification.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "json/record.h"
#include "release_signer.h"
#include "update_manifest/release_channel.h"

namespace tessaryn::update_manifest {
namespace {

constexpr std::string_view kPrefix = "https://releases.example.test/downloads/windows/Tessaryn-";

DateTime at(std::string_view text) { return parse_rfc3339(text).value(); }

// All relative cases are counted from this instant: the valid release was published one day
// earlier and expires 30 days later.
const DateTime kNow = at("2026-12-14T12:00:00Z");

// Passes every rule at kNow for an installed 0.5.40, so a test that changes one field knows which
// rule answers. The URL must be the prefix, the version and "-x64.msi", so a test that changes the
// version and still expects success has to change the URL too.
ReleaseUpdatePayload valid_payload() {
  ReleaseUpdatePayload p;
  p.version = "0.5.41";
  p.msi_url = std::string(kPrefix) + "0.5.41-x64.msi";
  p.sha256 = std::string(64, 'a');
  p.size = 1024;
  p.artifact_trust = ArtifactTrust::public_authenticode;
  p.authenticode_certificate_sha256 = std::string(64, '0');
  p.published_at = "2026-12-13T12:00:00Z";
  p.expires_at = "2027-01-13T12:00:00Z";
  p.minimum_version = "0.5.0";
  return p;
}

class ManifestVerificationTest : public ::testing::Test {
 protected:
  // Declared before trust_, because members are initialised in declaration order and trust_ takes
  // its public key from this signer.
  testing::ReleaseSigner signer_;
  ManifestTrust trust_{signer_.public_key(), std::string(kPrefix)};

  Result<std::optional<ReleaseUpdatePayload>> verify(const std::string& manifest,
                                                     std::string_view installed = "0.5.40",
                                                     DateTime now = kNow) {
    return verify_signed_update_envelope(manifest, installed, trust_, now);
  }
  // Signs whatever the payload holds, valid or not, so a refusal of the result comes from the
  // payload's rules and not from the signature.
  std::string manifest_of(const ReleaseUpdatePayload& payload) {
    return signer_.envelope(json::write_compact(payload));
  }
};

TEST_F(ManifestVerificationTest, ANewerSignedReleaseIsTheOutcome) {
  auto result = verify(manifest_of(valid_payload()));
  ASSERT_TRUE(result.has_value()) << result.error();
  // The outer result says that verification succeeded, the inner optional that there is something
  // to install; both need checking before the double dereference.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, valid_payload());
}

TEST_F(ManifestVerificationTest, PayloadRulesGiveTheirTextsInCheckOrder) {
  struct Row {
    const char* name;
    std::function<void(ReleaseUpdatePayload&)> edit;
    std::string_view error;  // empty: passes
  };
  // Limits come in pairs, the last value that passes and the first that fails: 1073741824 bytes
  // (2^30) pass, one more does not. Some rows break two rules to fix the order. An expiry equal to
  // publication is also past at kNow, yet the interval text is expected, so the interval is
  // checked before expiry. A version of 0.5.041 no longer matches the URL either, yet the version
  // text is expected, so versions are checked before the URL.
  const std::vector<Row> rows = {
      {"size at the limit", [](auto& p) { p.size = 1073741824; }, ""},
      {"size above the limit", [](auto& p) { p.size = 1073741825; }, "update MSI size is invalid"},
      {"size 0", [](auto& p) { p.size = 0; }, "update MSI size is invalid"},
      {"validity of 45 days",
       [](auto& p) {
         // 1 December to 15 January is 31 + 14 = 45 days, the longest validity allowed; the next
         // row adds one second and fails.
         p.published_at = "2026-12-01T00:00:00Z";
         p.expires_at = "2027-01-15T00:00:00Z";
       },
       ""},
      {"validity of 45 days and a second",
       [](auto& p) {
         p.published_at = "2026-12-01T00:00:00Z";
         p.expires_at = "2027-01-15T00:00:01Z";
       },
       "update manifest validity interval is invalid"},
      {"validity of 0 s", [](auto& p) { p.expires_at = p.published_at; },
       "update manifest validity interval is invalid"},
      {"expiry before publication", [](auto& p) { p.expires_at = "2026-12-13T11:59:59Z"; },
       "update manifest validity interval is invalid"},
      {"published a day ahead", [](auto& p) { p.published_at = "2026-12-15T12:00:00Z"; }, ""},
      {"published a day and a second ahead",
       [](auto& p) { p.published_at = "2026-12-15T12:00:01Z"; },
       "update publication timestamp is in the future"},
      {"expires now",
       [](auto& p) {
         // Expiry equal to the current time already counts as expired; the interval of 13.5 days
         // is itself valid.
         p.published_at = "2026-12-01T00:00:00Z";
         p.expires_at = "2026-12-14T12:00:00Z";
       },
       "update manifest has expired"},
      {"version 0.5.041", [](auto& p) { p.version = "0.5.041"; }, "target product version is invalid"},
      {"version 0.5", [](auto& p) { p.version = "0.5"; }, "target product version is invalid"},
      {"version 0.5.40.1", [](auto& p) { p.version = "0.5.40.1"; },
       "target product version is invalid"},
      {"version v0.5.41", [](auto& p) { p.version = "v0.5.41"; }, "target product version is invalid"},
      {"minimum 0.5", [](auto& p) { p.minimum_version = "0.5"; }, "minimum product version is invalid"},
      {"URL of another host",
       [](auto& p) { p.msi_url = "https://evil.example.test/downloads/windows/Tessaryn-0.5.41-x64.msi"; },
       "update MSI URL is outside the fixed release path"},
      {"URL of another version",
       [](auto& p) { p.msi_url = std::string(kPrefix) + "0.5.42-x64.msi"; },
       "update MSI URL is outside the fixed release path"},
      {"upper-case hash", [](auto& p) { p.sha256 = std::string(64, 'A'); },
       "update manifest hash is invalid"},
      {"short hash", [](auto& p) { p.sha256 = std::string(63, 'a'); }, "update manifest hash is invalid"},
      {"empty certificate digest with the private trust",
       [](auto& p) {
         // The certificate digest must be well formed even when the trust is not Authenticode, and
         // its fault shares the text of a bad MSI hash.
         p.artifact_trust = ArtifactTrust::private_ed25519;
         p.authenticode_certificate_sha256.clear();
       },
       "update manifest hash is invalid"},
      {"fraction of a second", [](auto& p) { p.published_at = "2026-12-13T12:00:00.0Z"; },
       "update publication timestamp is invalid"},
      {"numeric offset", [](auto& p) { p.published_at = "2026-12-13T12:00:00+00:00"; },
       "update publication timestamp is invalid"},
      {"expiry on 30 February", [](auto& p) { p.expires_at = "2027-02-30T12:00:00Z"; },
       "update expiration timestamp is invalid"},
      {"minimum above the installed version", [](auto& p) { p.minimum_version = "0.5.41"; },
       "installed version requires a manual update"},
      {"minimum equal to the installed version", [](auto& p) { p.minimum_version = "0.5.40"; }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's edit out of the next.
    ReleaseUpdatePayload payload = valid_payload();
    row.edit(payload);
    auto result = verify(manifest_of(payload));
    if (row.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->has_value());
    } else {
      // An ASSERT that fails leaves the whole test, so the rows after it are not run; the trace
      // names the row that stopped it.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.error);
    }
  }
}

TEST_F(ManifestVerificationTest, EnvelopeAndSignatureFaultsGiveTheirTexts) {
  const std::string payload = json::write_compact(valid_payload());
  const std::string signature = signer_.sign(payload);
  // Builds the envelope by hand so that the schema, the signature text and extra members can be
  // wrong while the payload stays the genuine one. The signature goes in without JSON escaping,
  // which base64 characters do not need.
  auto envelope = [&](std::string_view schema, std::string_view sig, std::string_view extra = "") {
    std::string out = "{\"schema_version\":" + std::string(schema) + ",\"payload\":";
    json::write_json_string(out, payload);
    out += ",\"signature\":\"" + std::string(sig) + "\"" + std::string(extra) + "}";
    return out;
  };
  // The last of 86 characters carries 2 bits of data and 4 spare bits: set one.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string stray = signature;
  // A canonical last character has an index that is a multiple of 16, so setting the lowest bit
  // picks its neighbour: Q (16) becomes R (17). The 64 decoded bytes would be the same, so only a
  // strict decoder refuses this second spelling of one signature.
  stray.back() = alphabet[alphabet.find(stray.back()) | 1];
  // 63 bytes encode to exactly 84 characters with no spare bits, so the decoding succeeds and only
  // the length is wrong.
  std::vector<std::uint8_t> short_signature(63, 7);
  struct Row {
    const char* name;
    std::string manifest;
    std::string_view error;
  };
  // Schema 1 with an extra member gives the envelope text and not the schema text: the strict
  // reading comes before the schema check. The row with "+" has the right 86 characters, so the
  // alphabet alone decides it.
  const std::vector<Row> rows = {
      {"schema 1", envelope("1", signature), "unsupported update manifest schema"},
      {"schema 1 with an extra member", envelope("1", signature, ",\"x\":0"), "invalid update envelope"},
      {"not JSON", "{", "invalid update envelope"},
      {"trailing text", envelope("2", signature) + " x", "invalid update envelope"},
      {"padded signature", envelope("2", signature + "=="), "invalid update manifest signature encoding"},
      {"stray bits", envelope("2", stray), "invalid update manifest signature encoding"},
      {"standard alphabet", envelope("2", std::string(85, 'A') + "+"),
       "invalid update manifest signature encoding"},
      {"63-byte signature", envelope("2", crypto::encode_base64url(short_signature)),
       "invalid update manifest signature length"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = verify(row.manifest);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.error);
  }
}

TEST_F(ManifestVerificationTest, ASpaceAddedAfterSigningFailsTheSignature) {
  const std::string payload = json::write_compact(valid_payload());
  std::string manifest = "{\"schema_version\":2,\"payload\":";
  // The reader accepts trailing white space, so both texts describe the same release. The
  // signature covers the payload's exact bytes, not its meaning, and must fail.
  json::write_json_string(manifest, payload + " ");
  manifest += ",\"signature\":\"" + signer_.sign(payload) + "\"}";
  auto result = verify(manifest);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "update manifest signature verification failed");
}

TEST_F(ManifestVerificationTest, AnotherKeysSignatureFails) {
  testing::ReleaseSigner other(std::array<std::uint8_t, 32>{1});
  // The envelope is consistent in itself; it fails because trust_ holds the key of signer_.
  auto result = verify(other.envelope(json::write_compact(valid_payload())));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "update manifest signature verification failed");
}

TEST_F(ManifestVerificationTest, ASignedPayloadThatIsNoReleaseIsInvalid) {
  const std::string valid = json::write_compact(valid_payload());
  // Drops the closing brace and appends an unknown member, which leaves well-formed JSON that the
  // strict reader refuses.
  const std::string extra = valid.substr(0, valid.size() - 1) + ",\"channel\":\"beta\"}";
  for (const std::string& payload : {extra, std::string("[]"), std::string("not json")}) {
    auto result = verify(signer_.envelope(payload));
    ASSERT_FALSE(result.has_value()) << payload;
    // The signature holds for all three, so the refusal comes from reading the payload. Its text
    // is fixed and leaves out the reader's own message.
    EXPECT_EQ(result.error(), "invalid update manifest payload");
  }
}

TEST_F(ManifestVerificationTest, ASmallOrderKeyVerifiesNothing) {
  // The forgery that a lax verifier accepts for every message: key 01 00..00,
  // R = 01 00..00, S = 0.
  std::array<std::uint8_t, 32> key{1};
  // Key and R both encode the neutral point and S is zero, so the equation S*B = R + h*A holds for
  // every hash h, whatever the message.
  std::array<std::uint8_t, 64> forged{1};
  const ManifestTrust small{key, std::string(kPrefix)};
  // "x" is no release, yet the signature text is expected for it too: the payload is not read
  // before its signature has been verified.
  for (const std::string& payload : {json::write_compact(valid_payload()), std::string("x")}) {
    std::string manifest = "{\"schema_version\":2,\"payload\":";
    json::write_json_string(manifest, payload);
    manifest += ",\"signature\":\"" + crypto::encode_base64url(forged) + "\"}";
    auto result = verify_signed_update_envelope(manifest, "0.5.40", small, kNow);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "update manifest signature verification failed");
  }
}

TEST_F(ManifestVerificationTest, AKeyThatIsNoPointStopsBeforeTheSignature) {
  // Unlike the small-order key, this one cannot be decoded to a point, so it gets a text of its
  // own that blames the embedded key rather than the manifest.
  std::array<std::uint8_t, 32> key{2};  // y = 2: no x solves the curve equation
  const ManifestTrust broken{key, std::string(kPrefix)};
  auto result = verify_signed_update_envelope(
      signer_.envelope(json::write_compact(valid_payload())), "0.5.40", broken, kNow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "embedded update verification key is invalid");
}

TEST_F(ManifestVerificationTest, TheInstalledVersionDecidesWhetherThereIsAnUpdate) {
  ReleaseUpdatePayload same = valid_payload();
  same.version = "0.5.40";
  // The URL follows the version; otherwise the URL rule would refuse the release before the
  // versions are compared.
  same.msi_url = std::string(kPrefix) + "0.5.40-x64.msi";
  auto none = verify(manifest_of(same));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  // 0.5.41 is offered to an installed 0.5.42: an older release is no error, just no update, so a
  // downgrade is not offered.
  auto older = verify(manifest_of(valid_payload()), "0.5.42");
  ASSERT_TRUE(older.has_value()) << older.error();
  EXPECT_FALSE(older->has_value());

  // An unreadable installed version is an error and must not pass for "no update".
  auto bad = verify(manifest_of(valid_payload()), "0.5");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "installed product version is invalid");
}

TEST_F(ManifestVerificationTest, TheEnvelopeMayBeAnArrayAndTheTrustAnObject) {
  const std::string valid = json::write_compact(valid_payload());
  std::string payload = valid;
  // 21 is the length of the name with its two quotes. The replacement comes before signing, so the
  // signature covers the object form.
  payload.replace(payload.find("\"public_authenticode\""), 21, "{\"public_authenticode\":null}");
  // Without names the position decides: schema, payload, signature.
  std::string manifest = "[2,";
  json::write_json_string(manifest, payload);
  manifest += ",\"" + signer_.sign(payload) + "\"]";
  auto result = verify(manifest);
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->artifact_trust, ArtifactTrust::public_authenticode);
}

TEST(ReleaseChannelTest, PathsHangOffTheConfiguredBase) {
  // Expected values are built from the configured base, so the test holds for any base a build is
  // given.
  EXPECT_EQ(release_manifest_url(), std::string(release_base_url()) + "/downloads/windows/stable-v1.json");
  EXPECT_EQ(release_msi_prefix(), std::string(release_base_url()) + "/downloads/windows/Tessaryn-");
  EXPECT_EQ(built_in_manifest_trust().msi_prefix, release_msi_prefix());
}

TEST(ReleaseChannelTest, TheTestBuildCarriesTheTestReleaseKey) {
#ifndef TESSARYN_TEST_ANCHORS
  // The skip returns from the test, so a build without the test anchors reports it as skipped
  // rather than passed.
  GTEST_SKIP() << "this build does not carry the test trust anchors";
#else
  testing::ReleaseSigner signer;
  EXPECT_EQ(release_verification_key(), signer.public_key());
  platform::FakeClock clock(std::chrono::system_clock::from_time_t(1'797'249'600));  // 2026-12-14T12:00:00Z
  ReleaseUpdatePayload payload = valid_payload();
  // This call passes a clock and no trust, so the URL must lie under the built-in prefix instead
  // of kPrefix.
  payload.msi_url = release_msi_prefix() + "0.5.41-x64.msi";
  auto result = verify_signed_update_envelope(signer.envelope(json::write_compact(payload)), "0.5.40", clock);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->has_value());
#endif
}

}  // namespace
}  // namespace tessaryn::update_manifest
