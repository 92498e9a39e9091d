/*
 * Checks the first steps of validate_journal_transition on minimal slot documents that hold little
 * more than a sequence. Each case is parsed into a previous and a next document, and the call must
 * fail with exactly the listed text. The documents lack nearly all other members, so an expected
 * text also shows that the chain steps ran before anything that needs a full record.
 */
#include <gtest/gtest.h>

#include "crypto/sha.h"
#include "journal/semantics/journal_semantics.h"
#include "json/canonical.h"
#include "json/reader.h"

namespace tessaryn::journal {
namespace {

json::JsonValue parse(std::string_view text) { return json::parse_strict_json(text).value(); }

// The chain steps come first and answer with their own texts.
TEST(JournalTransitionChain, SequenceAdjacencyAndDigestFailWithTheirTexts) {
  const json::JsonValue previous = parse(R"({"journal_record":{"sequence":5},"signature":"s"})");
  // The link is the digest of the previous document's canonical form, signature included, so it
  // has to be computed from the same text as `prev` below.
  const std::string digest = crypto::sha256_base64url(json::canonical_json(previous).value());
  struct Case {
    std::string previous, next;
    std::string_view violation;
  };
  const std::string prev = R"({"journal_record":{"sequence":5},"signature":"s"})";
  // Among the cases, sequence 18446744073709551615 (2^64 - 1) followed by 0 must not count as
  // adjacent through wraparound. The altered digest drops its first character and gains a final A,
  // which keeps its length.
  const Case cases[] = {
      {R"({"journal_record":{"sequence":-1}})", prev, "journal sequence is invalid"},
      {R"({"journal_record":{"sequence":1.5}})", prev, "journal sequence is invalid"},
      {R"({"signature":"s"})", prev, "journal sequence is invalid"},
      {prev, R"({"journal_record":{"sequence":"6"}})", "journal sequence is invalid"},
      {prev, R"({"journal_record":{}})", "journal sequence is invalid"},
      {prev, R"({"journal_record":{"sequence":7,"previous_record_digest":")" + digest + R"("}})",
       "journal slots are not adjacent"},
      {prev, R"({"journal_record":{"sequence":5,"previous_record_digest":")" + digest + R"("}})",
       "journal slots are not adjacent"},
      {R"({"journal_record":{"sequence":18446744073709551615}})", R"({"journal_record":{"sequence":0}})",
       "journal slots are not adjacent"},
      {prev, R"({"journal_record":{"sequence":6}})", "journal chain digest mismatch"},
      {prev, R"({"journal_record":{"sequence":6,"previous_record_digest":")" + digest.substr(1) + R"(A"}})",
       "journal chain digest mismatch"},
      {R"({"journal_record":{"sequence":5},"signature":null})", R"({"journal_record":{"sequence":6}})",
       json::kCanonicalNullError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous + " -> " + c.next);
    auto result = validate_journal_transition(parse(c.previous), parse(c.next));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.violation);
  }
}

}  // namespace
}  // namespace tessaryn::journal
