// Proves that the secret reader leaves no readable copy of a rejected text:
// every heap block released during a failing parse is watched. Blocks of the
// secret allocator must come back zeroed (WipeObserver); every other block
// released through operator delete must not hold the secret marker.

#include <gtest/gtest.h>

#include <atomic>

#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"
#include "heap_marker_scan.h"
#include "wipe_observer.h"

namespace {

constexpr const char* kMarker = tessaryn::testing::kHeapMarker;
// A reference, not a copy, so that setting it here switches the shared watch itself; the same
// holds for the hit counter below.
auto& g_watching = tessaryn::testing::heap_marker_watching;
auto& g_leaks = tessaryn::testing::heap_marker_hits;

}  // namespace

namespace tessaryn::json {
namespace {

// Holds the text in a wiping buffer so the input itself leaves nothing behind.
crypto::SecretString secret_text(std::string_view pattern) {
  // Each '@' in the pattern becomes one whole marker, so "k@" yields k followed by the marker, and
  // a pattern cannot contain a literal '@'.
  crypto::SecretString text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '@') {
      text.append(kMarker);
    } else {
      text.push_back(pattern[i]);
    }
  }
  return text;
}

struct FailureCase {
  const char* name;
  const char* pattern;  // '@' stands for the marker
  const char* error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SecretReaderWipes : public ::testing::TestWithParam<FailureCase> {};

// The input is built before the watch starts, and the watch ends before the assertions, so only
// blocks released by the parse itself are scanned. Reordering these steps would mix in memory from
// the test's own work.
TEST_P(SecretReaderWipes, EveryFailureRoad) {
  const crypto::SecretString text = secret_text(GetParam().pattern);
  g_leaks = 0;
  // Declared after text and therefore destroyed before it, so releasing the input buffer falls
  // outside the observation.
  testing::WipeObserver observer;
  g_watching = true;
  auto result = parse_strict_secret_json(text.view());
  g_watching = false;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().error);
  EXPECT_EQ(g_leaks.load(), 0u) << "a non-secret block held the secret";
  EXPECT_EQ(observer.dirty_blocks(), 0u);
  // Without at least one freed secret block, the zero count of dirty blocks would prove nothing.
  EXPECT_GT(observer.freed_blocks(), 0u);
}

constexpr const char* kInvalid = "secret JSON is invalid";
constexpr const char* kTrailing = "secret JSON has trailing content";

// The failures strike at different stages: after a complete value, in the middle of an escape,
// between a name and its value, or inside a half-built container that already holds secrets.
// Markers also stand in member names, since those are copied like values. The error must be one of
// two fixed texts, so it carries nothing from the input.
INSTANTIATE_TEST_SUITE_P(
    Failures, SecretReaderWipes,
    ::testing::Values(
        FailureCase{"trailing_letter", R"({"password":"@@@@"}x)", kTrailing},
        FailureCase{"trailing_value", R"(["@", {"k@":"@@@@@@@@"}] 1)", kTrailing},
        FailureCase{"bad_escape_midway", R"({"a":{"password":"@@@@@@@@\q"}})", kInvalid},
        FailureCase{"lone_surrogate", R"({"password":"@@@@@@@@\ud800"})", kInvalid},
        FailureCase{"invalid_utf8", "{\"password\":\"@@@@@@@@\\n@@@@\xC3\x28\"}", kInvalid},
        FailureCase{"missing_colon", R"({"a":"@@@@","@@@@@@" "x"})", kInvalid},
        FailureCase{"end_after_name", R"({"a":"@@@@","@@@@@@@@")", kInvalid},
        FailureCase{"duplicate_name", R"({"@@@@@@@@":"@@@@","@@@@@@@@":"@@@@"})", kInvalid},
        FailureCase{"duplicate_short_name", R"({"pw":"@@@@@@@@","pw":"@"})", kInvalid},
        FailureCase{"array_element_fails", R"(["@@@@@@@@",["@@@@",tru]])", kInvalid},
        FailureCase{"member_value_fails", R"({"k":"@@@@","l":[1,2,}])", kInvalid},
        FailureCase{"number_out_of_range", R"({"k":"@@@@@@@@","n":1e400})", kInvalid},
        FailureCase{
            "too_deep",
            R"({"k":"@@@@@@@@","d":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[)"
            R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]}]})",
            kInvalid},
        FailureCase{"end_inside_text", R"({"k":"@@@@@@@@)", kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the parse succeeds, and wiping becomes the caller's duty through drop_zeroized_json_value.
// The counter is reset after parsing, so only the release of the finished tree is judged,
// including its nested names and array elements.
TEST(SecretReader, AcceptedValueIsWipedByTheCaller) {
  const crypto::SecretString text =
      secret_text(R"({"password":"@@@@","nested":{"@":["@@@@@@@@@@"]}})");
  auto value = parse_strict_secret_json(text.view());
  ASSERT_TRUE(value.has_value());
  g_leaks = 0;
  testing::WipeObserver observer;
  g_watching = true;
  drop_zeroized_json_value(std::move(*value));
  g_watching = false;
  EXPECT_EQ(g_leaks.load(), 0u);
  EXPECT_EQ(observer.dirty_blocks(), 0u);
}

// Only password is a secret type; user is a plain string, so the patterns below put markers in
// password alone.
struct Credentials {
  std::string user;
  crypto::SecretString password;
  std::uint16_t port = 0;
};
const Record<Credentials>& json_record(std::type_identity<Credentials>) {
  static const auto r = record<Credentials>("Credentials", required("user", &Credentials::user),
                                            required("password", &Credentials::password),
                                            required("port", &Credentials::port));
  return r;
}

TEST(SecretRecordMembers, FailingReadLeavesNoPlainCopy) {
  // The reads fail in different ways after the password has been met: a port of the wrong type, a
  // port of 70000 above the u16 limit of 65535, an array with two of three required elements, and
  // text after the object.
  for (const char* pattern :
       {R"({"password":"@@@@@@@@
@@@@","user":"u","port":"x"})",
        R"({"user":"u","password":"@@@@@@@@@@@@","port":70000})",
        R"(["u","@@@@@@@@@@@@	@@@@"])", R"({"password":"@@@@@@@@@@@@","user":"u"} x)"}) {
    const crypto::SecretString text = secret_text(pattern);
    g_leaks = 0;
    // A new observer and a reset counter for each pattern keep the rounds apart.
    testing::WipeObserver observer;
    g_watching = true;
    auto from_bytes = read_bytes<Credentials>(text.view());
    g_watching = false;
    EXPECT_FALSE(from_bytes.has_value()) << pattern;
    EXPECT_EQ(g_leaks.load(), 0u) << pattern;
    EXPECT_EQ(observer.dirty_blocks(), 0u);
  }
  const crypto::SecretString text =
      secret_text(R"({"user":"u","password":"@@@@@@@@@@@@","port":7})");
  // The second half covers success: the document is handed over by move and the record is filled
  // from it.
  auto value = parse_strict_secret_json(text.view());
  ASSERT_TRUE(value.has_value());
  g_leaks = 0;
  g_watching = true;
  {
    auto from_value = read<Credentials>(std::move(*value));
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(from_value->port, 7u);
  }
  // Switched off only after the inner scope has ended, so the destruction of the record and its
  // password is watched too.
  g_watching = false;
  EXPECT_EQ(g_leaks.load(), 0u);
}

TEST(SecretReader, WatcherSeesPlainCopies) {
  // The watch itself works: a plain std::string copy of the marker is caught.
  g_leaks = 0;
  g_watching = true;
  { std::string plain = std::string("prefix-") + kMarker; }
  g_watching = false;
  // Exactly one hit: the joined text sits in a single heap block, released when plain goes out of
  // scope while the watch is on. This gives the zero counts in the other tests their meaning.
  EXPECT_EQ(g_leaks.load(), 1u);
}

}  // namespace
}  // namespace tessaryn::json
