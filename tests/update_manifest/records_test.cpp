/*
 * Checks the JSON readers for the signed envelope, the release payload and the release floor, and
 * the writer of the floor. The readers settle shape and types only, so short strings such as "u"
 * for a URL or "p" for a time pass here, and their content is judged later by verification.
 * Envelope refusals are compared by the start of their text, since the reader's position follows
 * it.
 */
#include "update_manifest/records.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tessaryn::update_manifest {
namespace {

TEST(UpdateRecordsTest, ReadsTheReleaseInObjectAndArrayForm) {
  // White space after the closing brace must be accepted. The trust is an object with a null value
  // here and a plain string in the array, and both must read as the same value.
  const std::string_view object =
      R"({"version":"0.5.41","msi_url":"u","sha256":"s","size":7,)"
      R"("artifact_trust":{"public_authenticode":null},"authenticode_certificate_sha256":"c",)"
      R"("published_at":"p","expires_at":"e","minimum_version":"m"} )"
      "\r\n\t";
  const std::string_view array =
      R"(["0.5.41","u","s",7,"public_authenticode","c","p","e","m"])";
  for (auto text : {object, array}) {
    auto payload = read_release_update_payload(text);
    ASSERT_TRUE(payload.has_value()) << payload.error();
    EXPECT_EQ(payload->version, "0.5.41");
    EXPECT_EQ(payload->size, 7u);
    EXPECT_EQ(payload->artifact_trust, ArtifactTrust::public_authenticode);
    EXPECT_EQ(payload->minimum_version, "m");
  }
}

TEST(UpdateRecordsTest, RefusesWhatTheStrictRulesRefuse) {
  struct Row {
    std::string_view text;
    std::string_view error_start;
  };
  // 4294967296 is 2^32, one more than 32 unsigned bits hold; 2.0 is refused although its value is
  // whole.
  const Row rows[] = {
      {R"({"schema_version":2,"payload":"p","signature":"s","x":1})", "unknown field `x`"},
      {R"({"schema_version":2,"payload":"p"})", "missing field `signature`"},
      {R"({"schema_version":2,"schema_version":2,"payload":"p","signature":"s"})",
       "duplicate field `schema_version`"},
      {R"({"schema_version":2.0,"payload":"p","signature":"s"})", "invalid type"},
      {R"({"schema_version":4294967296,"payload":"p","signature":"s"})", "invalid value"},
      {R"({"schema_version":2,"payload":"p","signature":"s"} x)", "trailing characters"},
      {R"([2,"p"])", "invalid length 2"},
  };
  for (const Row& row : rows) {
    auto envelope = read_signed_update_envelope(row.text);
    ASSERT_FALSE(envelope.has_value()) << row.text;
    EXPECT_EQ(envelope.error().rfind(row.error_start, 0), 0u) << envelope.error();
  }
  auto trust = read_release_update_payload(
      R"(["0.5.41","u","s",7,"authenticode","c","p","e","m"])");
  ASSERT_FALSE(trust.has_value());
  EXPECT_NE(trust.error().find("unknown variant `authenticode`"), std::string::npos);
}

TEST(UpdateRecordsTest, ReleaseFloorRoundTripsInDeclarationOrder) {
  const ReleaseFloor floor{"2026-12-01T00:00:00Z", "0.5.41", std::string(64, 'a')};
  const std::string text = write_release_floor(floor);
  EXPECT_EQ(text, R"({"published_at":"2026-12-01T00:00:00Z","version":"0.5.41","artifact_sha256":")" +
                      std::string(64, 'a') + "\"}");
  auto read = read_release_floor(text);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, floor);
  // Without artifact_sha256 the floor is refused, not filled with a default.
  EXPECT_FALSE(read_release_floor(R"({"published_at":"x","version":"y"})").has_value());
}

}  // namespace
}  // namespace tessaryn::update_manifest
