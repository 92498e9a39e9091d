// The bundle and envelope floor records: readers, writers, the comparison of
// a new envelope floor with the stored one, and the credential-target helpers.

#include <gtest/gtest.h>

#include "delivery/floor_records.h"
#include "delivery/target_helpers.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "managed_target_scenario.h"

namespace tessaryn::delivery {
namespace {

using json::JsonObject;
using json::JsonValue;

// Checks the stored floors in three steps: what the writers put out, what the readers take back,
// and how a new envelope floor ranks against the stored one. The envelope tests start from
// floor_issued, which derives the later times from one issue time, and then change one member. A
// comparison has three outcomes: true for the same envelope, false for a newer one or when nothing
// is stored, and an error code for a refusal. The last test covers the digest, time and contract
// helpers with small literal documents.
JsonValue parse(std::string_view text) { return json::parse_strict_json(text).value(); }

// Keeps the recipient, plan and generations of the fixture's envelope 0 and replaces its four
// times, so two floors made here differ in nothing but time.
TargetEnvelopeFloor floor_issued(std::string_view issued) {
  const DateTime at = parse_rfc3339(issued).value();
  TargetEnvelopeFloor floor = testing::test_envelope_floor(testing::test_envelope(0), 0);
  floor.issued_at = at;
  // Offsets count from the issue time: issued 2030-01-01T00:00:00Z gives a refresh at 12:00 the
  // same day, expiry on 01-02 and the end of grace on 01-04.
  floor.refresh_after = add_seconds_to_datetime(at, 12 * 3600).value();
  floor.expires_at = add_seconds_to_datetime(at, 24 * 3600).value();
  floor.offline_grace_until = add_seconds_to_datetime(at, 72 * 3600).value();
  return floor;
}

TEST(TargetEnvelopeFloor, WrittenReadAndWrittenAgainKeepsItsBytes) {
  const TargetEnvelopeFloor floor = floor_issued("2030-01-01T00:00:00Z");
  const JsonObject written = target_envelope_floor_to_json(floor).value();
  // The inner JsonObject(written) makes a copy, since written is read again below.
  const std::string bytes = json::canonical_json(JsonValue(JsonObject(written))).value();
  for (const auto& [name, text] : {std::pair{"issued_at", "2030-01-01T00:00:00Z"},
                                   std::pair{"refresh_after", "2030-01-01T12:00:00Z"},
                                   std::pair{"expires_at", "2030-01-02T00:00:00Z"},
                                   std::pair{"offline_grace_until", "2030-01-04T00:00:00Z"}}) {
    EXPECT_EQ(written.find(name)->as_string(), text) << name;
  }
  EXPECT_EQ(written.find("schema_version")->as_number().as_u64(), 1u);
  // Reading and writing once more must give the same canonical bytes, so no member is lost or
  // reformatted on the way.
  const TargetEnvelopeFloor read =
      parse_target_envelope_floor(JsonValue(JsonObject(written))).value();
  const JsonObject again = target_envelope_floor_to_json(read).value();
  EXPECT_EQ(json::canonical_json(JsonValue(JsonObject(again))).value(), bytes);
}

TEST(TargetEnvelopeFloor, ReaderRefusals) {
  JsonObject written = target_envelope_floor_to_json(floor_issued("2030-01-01T00:00:00Z")).value();
  JsonObject without_version = written;
  // A record without schema_version is still read, while one without envelope_digest is refused.
  without_version.erase("schema_version");
  EXPECT_TRUE(parse_target_envelope_floor(JsonValue(std::move(without_version))));
  JsonObject without_digest = written;
  without_digest.erase("envelope_digest");
  EXPECT_EQ(parse_target_envelope_floor(JsonValue(std::move(without_digest))).error(),
            "CREDENTIAL_TARGET_ENVELOPE_INVALID");
  JsonObject negative = written;
  // The edit reaches into the first generation of the list: a negative revision there fails the
  // whole floor.
  negative.find("target_generations")
      ->as_array()[0]
      .as_object()
      .insert_or_assign("generation_revision", JsonValue::from_i64(-1));
  EXPECT_EQ(parse_target_envelope_floor(JsonValue(std::move(negative))).error(),
            "CREDENTIAL_TARGET_ENVELOPE_INVALID");
  EXPECT_FALSE(parse_target_envelope_floor(parse("{}")));
  EXPECT_FALSE(parse_target_envelope_floor(parse("[]")));
}

TEST(BundleFloor, RoundTripAndRefusals) {
  const BundleFloor floor = testing::test_bundle_floor(3);
  const JsonValue written(bundle_floor_to_json(floor));
  EXPECT_EQ(parse_bundle_floor(written).value(), floor);
  JsonValue text_revision = json::clone_json_value(written);
  // The revision must be a JSON number; the text "3" is refused although it spells the same value.
  text_revision.as_object().insert_or_assign("bundle_revision", JsonValue("3"));
  EXPECT_EQ(parse_bundle_floor(text_revision).error(), "MANAGED_BUNDLE_LINK_INVALID");
  JsonValue extra = json::clone_json_value(written);
  // A member the reader does not know is passed over and does not make the record invalid.
  extra.as_object().insert_or_assign("other", JsonValue(true));
  EXPECT_TRUE(parse_bundle_floor(extra));
}

TEST(CompareTargetEnvelopeFloor, SameNewerOrRefused) {
  const TargetEnvelopeFloor stored = floor_issued("2030-01-01T00:00:00Z");
  // With no stored floor there is nothing to conflict with, and the answer is false, as for a
  // newer envelope.
  EXPECT_FALSE(compare_target_envelope_floor(nullptr, stored).value());
  EXPECT_TRUE(compare_target_envelope_floor(&stored, stored).value());

  struct Row {
    const char* name;
    void (*edit)(TargetEnvelopeFloor&);
    std::string_view expected;  // "false" for a newer envelope
  };
  // The first two rows keep the issue time and change the recipient key or the plan. The others
  // show the order of time: one second earlier is a replay, the same time allows no other
  // generation, and a later time allows a new generation id only together with a raised revision.
  const Row rows[] = {
      {"other recipient key",
       [](TargetEnvelopeFloor& f) { f.recipient_key_id = std::string("key_other"); },
       "CREDENTIAL_TARGET_BINDING_INVALID"},
      {"other plan",
       [](TargetEnvelopeFloor& f) { f.credential_target_plan_digest = std::string("p"); },
       "CREDENTIAL_GENERATION_CONFLICT"},
      {"earlier",
       [](TargetEnvelopeFloor& f) { f.issued_at = parse_rfc3339("2029-12-31T23:59:59Z").value(); },
       "CREDENTIAL_GENERATION_REPLAY"},
      {"same time, other generation id",
       [](TargetEnvelopeFloor& f) {
         // The time is left equal, so a changed id means two different envelopes claim the same
         // moment.
         f.target_generations[1].generation_id = std::string("gen_other");
       },
       "CREDENTIAL_GENERATION_CONFLICT"},
      {"later, raised revision",
       [](TargetEnvelopeFloor& f) {
         f.issued_at = parse_rfc3339("2030-01-02T00:00:00Z").value();
         // Revision and id move together here; the last row changes the id alone and is refused as
         // a conflict.
         f.target_generations[1].generation_revision += 1;
         f.target_generations[1].generation_id = std::string("gen_next");
       },
       "false"},
      {"later, lowered revision",
       [](TargetEnvelopeFloor& f) {
         f.issued_at = parse_rfc3339("2030-01-02T00:00:00Z").value();
         // A later issue time does not excuse a generation that goes back.
         f.target_generations[1].generation_revision -= 1;
       },
       "CREDENTIAL_GENERATION_REPLAY"},
      {"later, same revision, other id",
       [](TargetEnvelopeFloor& f) {
         f.issued_at = parse_rfc3339("2030-01-02T00:00:00Z").value();
         f.target_generations[1].generation_id = std::string("gen_other");
       },
       "CREDENTIAL_GENERATION_CONFLICT"},
  };
  for (const Row& row : rows) {
    // A fresh copy per row keeps one edit from leaking into the next.
    TargetEnvelopeFloor next = stored;
    row.edit(next);
    const auto compared = compare_target_envelope_floor(&stored, next);
    if (row.expected == "false") {
      // Success has to be asserted first, because a refusal and the value false are different
      // outcomes.
      ASSERT_TRUE(compared) << row.name;
      EXPECT_FALSE(*compared) << row.name;
    } else {
      ASSERT_FALSE(compared) << row.name;
      EXPECT_EQ(compared.error(), row.expected) << row.name;
    }
  }
}

TEST(TargetHelpers, DigestTimesAndContracts) {
  EXPECT_EQ(digest_target_json(parse(R"({"a":1})")).value(), json::sha256_base64url(R"({"a":1})"));
  // The digest takes no null, no negative number and no fraction, even though all three are valid
  // JSON.
  for (std::string_view bad : {R"({"a":null})", R"({"a":-1})", R"({"a":0.5})"}) {
    EXPECT_EQ(digest_target_json(parse(bad)).error(), "CREDENTIAL_TARGET_ENVELOPE_INVALID");
  }
  // A member of the wrong type answers with the code the caller passed in.
  EXPECT_EQ(read_rfc3339_member(parse(R"({"t":1})"), "t", "CODE").error(), "CODE");
  // The offset is turned into UTC: 01:00 at +01:00 is written back as 00:00Z.
  EXPECT_EQ(
      format_rfc3339_text(
          read_rfc3339_member(parse(R"({"t":"2030-01-01T01:00:00+01:00"})"), "t", "CODE").value())
          .value(),
      "2030-01-01T00:00:00Z");
  EXPECT_TRUE(is_supported_credential_contract("vless-uuid-v2"));
  EXPECT_FALSE(is_supported_credential_contract("caskline-ssh-password-v1"));
  // Contract ids are compared with case.
  EXPECT_FALSE(is_supported_credential_contract("VLESS-UUID-V2"));
  EXPECT_FALSE(any_unsupported_credential_contract(nullptr, nullptr));
  const JsonValue numbers = parse("[1, 2]");
  const JsonValue mixed =
      parse(R"([{"credential_contract_id": 3}, {"credential_contract_id": "x"}])");
  // Entries that are not objects, such as 1 and 2, do not count as unsupported, and a null list
  // adds nothing.
  EXPECT_FALSE(any_unsupported_credential_contract(&numbers.as_array(), nullptr));
  // Either list is enough to raise the flag; here the first is harmless and the second decides.
  EXPECT_TRUE(any_unsupported_credential_contract(&numbers.as_array(), &mixed.as_array()));
}

}  // namespace
}  // namespace tessaryn::delivery
