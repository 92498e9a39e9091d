/*
 * Checks how C++ structs, enums and variants are read from and written to JSON through the
 * descriptors that json_record and json_enum_names return. Reading is tested on two paths, from an
 * already parsed document and straight from bytes, since they visit members in different orders
 * and only the bytes path reports positions. The tables hold the expected outcome of both paths
 * for one text. The writer tests cover compact and indented output in declaration order, and
 * conversion to a document value, which sorts members by name.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace tessaryn::json::testrecords {

enum class EngineKind { sing_box, trust_tunnel, caskline };
// The position in the array stands for the enumerator's value, so the names must keep the order of
// EngineKind: caskline has value 2 and takes the third name. The std::type_identity argument
// carries no data; it selects the overload and lets argument-dependent lookup find it in this
// namespace.
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<EngineKind>) {
  return {"sing_box", "trust_tunnel", "caskline"};
}

struct Pair {
  std::uint16_t a = 0;
  std::uint16_t b = 0;
};
inline const Record<Pair>& json_record(std::type_identity<Pair>) {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid. The order given here is also the order of elements in the array form, where [1,2] sets
  // a to 1 and b to 2.
  static const auto r = record<Pair>("Pair", required("a", &Pair::a), required("b", &Pair::b));
  return r;
}

struct Position {
  std::uint64_t offset = 0;
};
inline const Record<Position>& json_record(std::type_identity<Position>) {
  // Error texts use the name given here, not that of the C++ type: they say "struct Cursor".
  static const auto r = record<Position>("Cursor", required("offset", &Position::offset));
  return r;
}

struct Socks {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> user;
  crypto::SecretString password;
  std::vector<std::uint32_t> ids;
};
inline const Record<Socks>& json_record(std::type_identity<Socks>) {
  // Only host and port must be present. A missing user stays empty, a missing password becomes an
  // empty secret, and missing ids become {7}. Reordering these entries changes both the written
  // text and the meaning of the array form.
  static const auto r =
      record<Socks>("SocksConfig", required("host", &Socks::host), required("port", &Socks::port),
                    optional("user", &Socks::user), defaulted("password", &Socks::password),
                    defaulted("ids", &Socks::ids, {7}));
  return r;
}

struct Event {
  EngineKind engine = EngineKind::sing_box;
  std::optional<std::int32_t> exit_code;
  // Takes JSON of any shape as it stands, so a test can nest values below a record.
  JsonValue data;
  std::map<std::string, std::uint32_t> counts;
  std::optional<Pair> pair;
  bool ok = false;
};
inline const Record<Event>& json_record(std::type_identity<Event>) {
  // The two optional members differ when written: an empty exit_code appears as null, while an
  // empty pair is left out.
  static const auto r = record<Event>(
      "Event", required("engine", &Event::engine), optional_or_null("exit_code", &Event::exit_code),
      required("data", &Event::data), defaulted("counts", &Event::counts),
      optional("pair", &Event::pair), required("ok", &Event::ok));
  return r;
}

struct Online {
  std::string scope;
  std::uint32_t count = 0;
};
struct Rollback {
  std::string scope;
  EngineKind engine = EngineKind::sing_box;
  std::optional<std::string> note;
};
using Accept = std::variant<Online, Rollback>;
inline const Tagged<Accept>& json_record(std::type_identity<Accept>) {
  // The value of accept_kind picks the alternative. Each alternative has two names: the first is
  // the value found in JSON, the second appears in errors such as "struct variant
  // AcceptPayload::Rollback".
  static const auto r = tagged<Accept>(
      "AcceptPayload", "accept_kind",
      alternative<Online>("online_response", "OnlineResponse", required("scope", &Online::scope),
                          required("count", &Online::count)),
      alternative<Rollback>("rollback", "Rollback", required("scope", &Rollback::scope),
                            required("engine", &Rollback::engine),
                            optional("note", &Rollback::note)));
  return r;
}

// Wraps a single enum, so that enum errors are reached through an ordinary record member.
struct Holder {
  EngineKind engine = EngineKind::sing_box;
};
inline const Record<Holder>& json_record(std::type_identity<Holder>) {
  static const auto r = record<Holder>("Holder", required("engine", &Holder::engine));
  return r;
}

}  // namespace tessaryn::json::testrecords

namespace tessaryn::json {
namespace {

using namespace testrecords;

// Reads `text` on both paths: from the parsed document and from bytes.
template <class T>
std::string value_error(std::string_view text) {
  // The result is "ok", the reader's error, or an empty string when the text is no JSON document.
  // Tables therefore use an empty value_path for syntax errors.
  auto value = parse_json(text);
  if (!value) return "";  // no document: only the bytes path applies
  auto read_result = read<T>(*value);
  return read_result ? "ok" : read_result.error();
}
// Unlike value_error, this has no separate parsing step, so syntax errors and errors about members
// come back through the same result.
template <class T>
std::string bytes_error(std::string_view text) {
  auto read_result = read_bytes<T>(text);
  return read_result ? "ok" : read_result.error();
}

struct ErrorCase {
  // The enum table stores just the member's value here, and its test adds the object around it.
  std::string text;
  std::string value_path;  // "ok" when accepted
  std::string bytes_path;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }

class PairErrors : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(PairErrors, OnBothPaths) {
  EXPECT_EQ(value_error<Pair>(GetParam().text), GetParam().value_path);
  EXPECT_EQ(bytes_error<Pair>(GetParam().text), GetParam().bytes_path);
}
// Positions point at the start of the offending name or value, or at the closing bracket when
// something is missing: in {"b":2} the brace is column 7. With several mistakes the paths can
// differ: for {"b":"x","a":-1} the document yields a first, the bytes yield b. A repeated a passes
// on the document path, where parsing has already kept the last value, but is an error from bytes.
// Numbers written as 443.0 or 1e2 are floating point and are refused for a u16 even though their
// values are whole.
INSTANTIATE_TEST_SUITE_P(
    Records, PairErrors,
    ::testing::Values(
        ErrorCase{R"({"a":1,"b":2})", "ok", "ok"}, ErrorCase{"{\"a\":1,\"b\":2} \n ", "ok", "ok"},
        ErrorCase{R"({"a":1,"b":2} x)", "", "trailing characters at line 1 column 15"},
        ErrorCase{R"({"a":1,"b":2,"c":true})", "unknown field `c`, expected `a` or `b`",
                  "unknown field `c`, expected `a` or `b` at line 1 column 14"},
        ErrorCase{R"({"c":{"deep":[1]},"a":1,"b":2})", "unknown field `c`, expected `a` or `b`",
                  "unknown field `c`, expected `a` or `b` at line 1 column 2"},
        ErrorCase{"{}", "missing field `a`", "missing field `a` at line 1 column 2"},
        ErrorCase{R"({"b":2})", "missing field `a`", "missing field `a` at line 1 column 7"},
        ErrorCase{R"({"b":"x","a":-1})", "invalid value: integer `-1`, expected u16",
                  "invalid type: string \"x\", expected u16 at line 1 column 6"},
        ErrorCase{R"({"a":1,"a":1,"b":2})", "ok", "duplicate field `a` at line 1 column 8"},
        ErrorCase{R"({"a":65535,"b":65536})", "invalid value: integer `65536`, expected u16",
                  "invalid value: integer `65536`, expected u16 at line 1 column 16"},
        ErrorCase{R"({"a":443.0,"b":1})", "invalid type: floating point `443.0`, expected u16",
                  "invalid type: floating point `443.0`, expected u16 at line 1 column 6"},
        ErrorCase{R"({"a":"443","b":1})", "invalid type: string \"443\", expected u16",
                  "invalid type: string \"443\", expected u16 at line 1 column 6"},
        ErrorCase{R"({"a":1e2,"b":1})", "invalid type: floating point `100.0`, expected u16",
                  "invalid type: floating point `100.0`, expected u16 at line 1 column 6"},
        ErrorCase{R"({"a":null,"b":1})", "invalid type: null, expected u16",
                  "invalid type: null, expected u16 at line 1 column 6"},
        ErrorCase{"[1,2]", "ok", "ok"},
        ErrorCase{"[1]", "invalid length 1, expected struct Pair with 2 elements",
                  "invalid length 1, expected struct Pair with 2 elements at line 1 column 3"},
        ErrorCase{"[1,2,3]", "invalid length 3, expected fewer elements in array",
                  "trailing characters at line 1 column 6"},
        ErrorCase{"[1,2,]", "", "trailing comma at line 1 column 6"},
        ErrorCase{"\"x\"", "invalid type: string \"x\", expected struct Pair",
                  "invalid type: string \"x\", expected struct Pair at line 1 column 1"},
        ErrorCase{"null", "invalid type: null, expected struct Pair",
                  "invalid type: null, expected struct Pair at line 1 column 1"},
        ErrorCase{"", "", "EOF while parsing a value at line 1 column 0"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(RecordKinds, IntegerRanges) {
  // Position has a u64, Pair u16 members; i32 is read through Event.exit_code.
  EXPECT_EQ(value_error<Position>(R"({"offset":18446744073709551615})"), "ok");
  // One above the largest u64 is parsed as a double, so this is an error of type, not of range.
  EXPECT_EQ(value_error<Position>(R"({"offset":18446744073709551616})"),
            "invalid type: floating point `18446744073709551616.0`, expected u64");
  // A negative number is still an integer, so here the value is wrong and not the type.
  EXPECT_EQ(value_error<Position>(R"({"offset":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(
      value_error<Event>(R"({"engine":"caskline","exit_code":-2147483648,"data":1,"ok":true})"),
      "ok");
  // One above the largest i32, 2147483647, while the lowest, -2147483648, was accepted just
  // before.
  EXPECT_EQ(
      value_error<Event>(R"({"engine":"caskline","exit_code":2147483648,"data":1,"ok":true})"),
      "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(
      value_error<Event>(R"({"engine":"caskline","exit_code":-2147483649,"data":1,"ok":true})"),
      "invalid value: integer `-2147483649`, expected i32");
}

TEST(RecordKinds, NullFoundCanReadUnitValue) {
  // The option replaces only the word for a null that was found; the expected part and the
  // position stay the same.
  const ReadOptions unit{.null_found = "unit value"};
  auto value = parse_json(R"({"a":null,"b":1})");
  EXPECT_EQ(read<Pair>(*value, unit).error(), "invalid type: unit value, expected u16");
  EXPECT_EQ(read_bytes<Pair>(R"({"a":null,"b":1})", unit).error(),
            "invalid type: unit value, expected u16 at line 1 column 6");
  // The null is accepted here, so the option has no effect on the text. The error is the comma at
  // column 27, where the one-key map should close.
  EXPECT_EQ(read_bytes<Holder>(R"({"engine":{"sing_box":null,}})", unit).error(),
            "expected value at line 1 column 27");
  EXPECT_EQ(read_bytes<Socks>(R"({"host":null,"port":1})", unit).error(),
            "invalid type: unit value, expected a string at line 1 column 9");
  EXPECT_EQ(read_bytes<Pair>("null", unit).error(),
            "invalid type: unit value, expected struct Pair at line 1 column 1");
  // The option reaches the tag of a tagged record as well.
  EXPECT_EQ(read<Accept>(*parse_json(R"({"accept_kind":null})"), unit).error(),
            "invalid type: unit value, expected variant identifier");
}

// The noun follows the count of declared members: "1 element" here, "2 elements" for Pair.
TEST(RecordKinds, RecordOfOneMemberCountsOneElement) {
  EXPECT_EQ(value_error<Position>("[]"), "invalid length 0, expected struct Cursor with 1 element");
}

TEST(RecordKinds, OptionalNullReadsAsAbsent) {
  auto absent = read_bytes<Socks>(R"({"host":"h","port":1})");
  auto null = read_bytes<Socks>(R"({"host":"h","port":1,"user":null})");
  // Fatal, since the lines below dereference both results.
  ASSERT_TRUE(absent && null);
  EXPECT_FALSE(absent->user.has_value());
  EXPECT_FALSE(null->user.has_value());
  // The default comes from the descriptor; the struct's own initial value would be an empty
  // vector.
  EXPECT_EQ(absent->ids, std::vector<std::uint32_t>{7});
  EXPECT_TRUE(absent->password.empty());
}

// In an array, members are known only by their place, so an optional one needs an element even if
// it is null. Defaulted members at the end may be left off: ["h",1,null] is complete, while
// ["h",1] fails with length 2. That length counts the elements given, and the error still names
// all 5 members.
TEST(RecordKinds, ArrayFormNeedsOptionalElementsAndFillsDefaults) {
  auto read_result = read_bytes<Socks>(R"(["h",1,null])");
  // The streamed error() is evaluated only if the assertion fails.
  ASSERT_TRUE(read_result) << read_result.error();
  EXPECT_EQ(read_result->ids, std::vector<std::uint32_t>{7});
  EXPECT_EQ(bytes_error<Socks>(R"(["h",1])"),
            "invalid length 2, expected struct SocksConfig with 5 elements at line 1 column 7");
  EXPECT_EQ(value_error<Socks>(R"(["h",1])"),
            "invalid length 2, expected struct SocksConfig with 5 elements");
  // With all five places filled, the given ids replace the default {7} and do not add to it.
  auto full = read<Socks>(*parse_json(R"(["h",1,"u","pw",[1,2]])"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->password.view(), "pw");
  EXPECT_EQ(full->ids, (std::vector<std::uint32_t>{1, 2}));
}

// Lists of more than two names are worded "one of"; two names are joined by "or", as in the Pair
// cases.
TEST(RecordKinds, UndeclaredMemberListsAllNames) {
  EXPECT_EQ(value_error<Socks>(R"({"host":"h","port":1,"extra":{}})"),
            "unknown field `extra`, expected one of `host`, `port`, `user`, `password`, `ids`");
}

TEST(RecordKinds, FirstWrongMemberByPathOrder) {
  // Document order is the byte order of names; the bytes path goes by text order.
  const char* text = R"({"port":"x","host":5})";
  // host sorts before port, so the document path meets the number 5 first, although port comes
  // first in the text.
  EXPECT_EQ(value_error<Socks>(text), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(bytes_error<Socks>(text),
            "invalid type: string \"x\", expected u16 at line 1 column 9");
}

TEST(RecordKinds, Lists) {
  // A wrong element is reported by its own type and the u32 it should be; its place in the list is
  // not given.
  EXPECT_EQ(value_error<Socks>(R"({"host":"h","port":1,"ids":[1,"2"]})"),
            "invalid type: string \"2\", expected u32");
  EXPECT_EQ(bytes_error<Socks>(R"({"host":"h","port":1,"ids":{}})"),
            "invalid type: map, expected a sequence at line 1 column 28");
}

class EnumRule : public ::testing::TestWithParam<ErrorCase> {};
// The added prefix {"engine": is 10 characters long, so a table text starts at column 11 and its
// expected columns count from there.
TEST_P(EnumRule, OnBothPaths) {
  const std::string text = "{\"engine\":" + GetParam().text + "}";
  EXPECT_EQ(value_error<Holder>(text), GetParam().value_path) << text;
  EXPECT_EQ(bytes_error<Holder>(text), GetParam().bytes_path) << text;
}
// An enum may be a string or a map with exactly one key whose value is null, and names are matched
// with their case. The paths word shape errors differently: for an empty map the document path
// asks for a single key, while the bytes path says "expected value" at column 12, the closing
// brace.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, EnumRule,
    ::testing::Values(
        ErrorCase{R"("sing_box")", "ok", "ok"}, ErrorCase{R"({"sing_box":null})", "ok", "ok"},
        ErrorCase{R"({ "caskline" : null })", "ok", "ok"},
        ErrorCase{"{}", "invalid value: map, expected map with a single key",
                  "expected value at line 1 column 12"},
        ErrorCase{R"({"sing_box":null,"trust_tunnel":null})",
                  "invalid value: map, expected map with a single key",
                  "expected value at line 1 column 27"},
        ErrorCase{R"({"sing_box":1})", "invalid type: integer `1`, expected unit",
                  "invalid type: integer `1`, expected unit at line 1 column 23"},
        ErrorCase{R"({"sing_box":{}})", "invalid type: map, expected unit",
                  "invalid type: map, expected unit at line 1 column 23"},
        ErrorCase{
            R"("Sing_Box")",
            "unknown variant `Sing_Box`, expected one of `sing_box`, `trust_tunnel`, `caskline`",
            "unknown variant `Sing_Box`, expected one of `sing_box`, `trust_tunnel`, `caskline` at "
            "line 1 "
            "column 11"},
        ErrorCase{"0", "invalid type: integer `0`, expected string or map",
                  "expected value at line 1 column 11"}),
    [](const auto& info) { return std::to_string(info.index); });

// Writing uses the plain string form, although reading also takes the one-key map.
TEST(RecordKinds, EnumsWriteTheirNames) {
  Holder holder{EngineKind::trust_tunnel};
  EXPECT_EQ(write_compact(holder), R"({"engine":"trust_tunnel"})");
  EXPECT_EQ(enum_name(EngineKind::caskline), "caskline");
}

// The ban on repeated names covers declared members only. Inside a free value such as data or a
// map such as counts, the later entry replaces the earlier, even on the bytes path. The absent
// exit_code and pair cause no error.
TEST(RecordKinds, MapsKeepTheLastValueOfARepeatedName) {
  auto event = read_bytes<Event>(
      R"({"engine":"caskline","data":{"a":1,"a":2},"counts":{"x":1,"x":2},"ok":false})");
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->counts.at("x"), 2u);
  EXPECT_EQ(write_compact(event->data), R"({"a":2})");
}

class TaggedRule : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(TaggedRule, OnBothPaths) {
  EXPECT_EQ(value_error<Accept>(GetParam().text), GetParam().value_path);
  EXPECT_EQ(bytes_error<Accept>(GetParam().text), GetParam().bytes_path);
}
// In an object the tag may stand anywhere, as in the first case, where scope precedes it; in an
// array it must come first. Lengths leave the tag out, so ["rollback","s"] has length 1. For
// objects and arrays the bytes path reports the closing bracket, not the wrong member: the unknown
// "later" is reported at column 35, the end of the text. A member {"caskline":{}} is accepted
// here, whereas Holder refuses an empty map as the value under an enum name.
INSTANTIATE_TEST_SUITE_P(
    TaggedRecords, TaggedRule,
    ::testing::Values(
        ErrorCase{R"({"scope":"s","accept_kind":"online_response","count":3})", "ok", "ok"},
        ErrorCase{R"({"scope":"s","accept_kind":"rollback","engine":{"caskline":{}}})", "ok", "ok"},
        ErrorCase{R"(["rollback","s","caskline",null])", "ok", "ok"},
        ErrorCase{R"({"scope":"s","count":3})", "missing field `accept_kind`",
                  "missing field `accept_kind` at line 1 column 23"},
        ErrorCase{R"({"accept_kind":"later","scope":"s"})",
                  "unknown variant `later`, expected `online_response` or `rollback`",
                  "unknown variant `later`, expected `online_response` or `rollback` at line 1 "
                  "column 35"},
        ErrorCase{R"({"accept_kind":1})", "invalid type: integer `1`, expected variant identifier",
                  "invalid type: integer `1`, expected variant identifier at line 1 column 17"},
        ErrorCase{R"({"accept_kind":"online_response","scope":"s"})", "missing field `count`",
                  "missing field `count` at line 1 column 45"},
        ErrorCase{R"({"accept_kind":"online_response","scope":"s","scope":"t","count":1})", "ok",
                  "duplicate field `scope` at line 1 column 67"},
        ErrorCase{R"({"accept_kind":"online_response","scope":"s","count":1,"x":1})",
                  "unknown field `x`, expected `scope` or `count`",
                  "unknown field `x`, expected `scope` or `count` at line 1 column 61"},
        ErrorCase{"[]", "missing field `accept_kind`",
                  "missing field `accept_kind` at line 1 column 2"},
        ErrorCase{
            R"(["rollback","s"])",
            "invalid length 1, expected struct variant AcceptPayload::Rollback with 3 elements",
            "invalid length 1, expected struct variant AcceptPayload::Rollback with 3 elements at "
            "line 1 "
            "column 16"},
        ErrorCase{R"(["online_response","s",1,2])",
                  "invalid length 3, expected 2 elements in sequence",
                  "invalid length 3, expected 2 elements in sequence at line 1 column 27"},
        ErrorCase{"1", "invalid type: integer `1`, expected internally tagged enum AcceptPayload",
                  "invalid type: integer `1`, expected internally tagged enum AcceptPayload at "
                  "line 1 column 1"}),
    [](const auto& info) { return std::to_string(info.index); });

// Direct writing puts the tag first and then the members as declared. After to_value the order is
// by name, so engine moves ahead of scope and accept_kind leads only because it sorts first. The
// empty note is left out both times.
TEST(TaggedRecords, WriteTheTagFirst) {
  Accept online = Online{"s", 3};
  EXPECT_EQ(write_compact(online), R"({"accept_kind":"online_response","scope":"s","count":3})");
  Accept rollback = Rollback{"s", EngineKind::caskline, std::nullopt};
  EXPECT_EQ(write_compact(rollback),
            R"({"accept_kind":"rollback","scope":"s","engine":"caskline"})");
  EXPECT_EQ(write_compact(to_value(rollback)),
            R"({"accept_kind":"rollback","engine":"caskline","scope":"s"})");
}

TEST(RecordWriter, CompactInDeclarationOrder) {
  Socks socks{"h\t1", 1080, std::nullopt, crypto::SecretString("pw"), {1, 2}};
  EXPECT_EQ(write_compact(socks), R"({"host":"h\t1","port":1080,"password":"pw","ids":[1,2]})");
  // Once set, user appears between port and password, its declared place, and not at the end.
  socks.user = "u";
  EXPECT_EQ(write_compact(socks),
            R"({"host":"h\t1","port":1080,"user":"u","password":"pw","ids":[1,2]})");
  crypto::SecretString secret_out;
  // Writing into a secret buffer must give the same bytes as writing into a plain string.
  write_compact(secret_out, socks);
  EXPECT_EQ(secret_out.view(), write_compact(socks));
}

// The empty counts map is still written as {}, while the empty pair disappears.
TEST(RecordWriter, OptionalOrNullWritesNull) {
  Event event;
  event.data = JsonValue::from_u64(1);
  EXPECT_EQ(write_compact(event),
            R"({"engine":"sing_box","exit_code":null,"data":1,"counts":{},"ok":false})");
}

TEST(RecordWriter, IndentedByTwoSpaces) {
  Event event;
  event.engine = EngineKind::caskline;
  event.exit_code = -1;
  // The names are deliberately out of order here: the expected text shows a before b. Empty
  // containers stay on one line, while filled ones open a new indentation level.
  event.data = *parse_strict_json(R"({"b":[1,2],"a":{}})");
  event.counts = {{"x", 1}};
  event.pair = Pair{1, 2};
  event.ok = true;
  EXPECT_EQ(write_indented(event),
            "{\n"
            "  \"engine\": \"caskline\",\n"
            "  \"exit_code\": -1,\n"
            "  \"data\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"counts\": {\n"
            "    \"x\": 1\n"
            "  },\n"
            "  \"pair\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"ok\": true\n"
            "}");
  // Reads the indented text back and compares both events through their compact text, as Event
  // declares no equality operator.
  auto again = read_bytes<Event>(write_indented(event));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(write_compact(*again), write_compact(event));
}

// The ids are set to an empty list and must be written as [], not left out or replaced by the
// default 7.
TEST(RecordWriter, DocumentValueInByteOrder) {
  Socks socks{"h", 1, std::nullopt, crypto::SecretString("pw"), {}};
  EXPECT_EQ(write_compact(to_value(socks)), R"({"host":"h","ids":[],"password":"pw","port":1})");
}

// The record itself takes one level of the nesting limit: 126 arrays inside it make 127 and pass,
// one more makes 128 and fails.
TEST(RecordBytes, NestingCountsTheRecordItself) {
  // data comes last, so the tests can append the nested value and then the closing brace.
  std::string deep = "{\"engine\":\"caskline\",\"ok\":true,\"data\":";
  std::string inner;
  for (int i = 0; i < 126; ++i) inner += "[";
  for (int i = 0; i < 126; ++i) inner += "]";
  EXPECT_EQ(bytes_error<Event>(deep + inner + "}"), "ok");
  // The first 24 characters are exactly the message, which leaves the position out of the
  // comparison.
  EXPECT_EQ(bytes_error<Event>(deep + "[" + inner + "]}").substr(0, 24),
            "recursion limit exceeded");
}

// A premature end is reported at the last character read, column 6 of {"a":1, whereas a wrong
// character is reported at its own column.
TEST(RecordBytes, SyntaxErrorsCarryPositions) {
  EXPECT_EQ(bytes_error<Pair>("{\"a\":1,\n\"b\":2,}"), "trailing comma at line 2 column 7");
  EXPECT_EQ(bytes_error<Pair>("{\"a\" 1}"), "expected `:` at line 1 column 6");
  EXPECT_EQ(bytes_error<Pair>("{\"a\":1"), "EOF while parsing an object at line 1 column 6");
}

}  // namespace
}  // namespace tessaryn::json
