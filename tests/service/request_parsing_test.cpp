/*
 * Pins down the text validators and the two readers of a raw request with literal inputs.
 * parse_ipc_request yields either a parsed request or a fixed error code, and
 * extract_reply_request_id yields either the id to echo or a fixed fallback. Many inputs come from
 * request_with_id, which puts raw JSON into an otherwise valid envelope, so that a case differs
 * from a good request in one place only.
 */
#include "service/request_parsing.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaryn::service {
namespace {

// 22 characters: the eight of "AZaz09-_" twice, then six more. They take in both ends of each
// letter and digit range and the two punctuation marks.
const std::string k22 = "AZaz09-_AZaz09-_AZaz09";
// Five times eight characters plus three make 43, the length of 32 bytes in unpadded base64url.
const std::string kDigest = "AZaz09-_AZaz09-_AZaz09-_AZaz09-_AZaz09-_Aaa";

TEST(Validators, PrefixedIds) {
  struct Case {
    std::string text;
    bool valid;
  };
  // substr(1) leaves 21 characters, so adding '+', '/', '=' or '.' restores the length of 22.
  // Those cases can therefore fail only on the character, while the two before "CON_" fail only on
  // the length.
  for (const auto& [text, valid] : std::vector<Case>{
           {"con_" + k22, true},
           {"con_" + k22.substr(1), false},
           {"con_" + k22 + "A", false},
           {"CON_" + k22, false},
           {"con_" + k22.substr(1) + "+", false},
           {"con_" + k22.substr(1) + "/", false},
           {"con_" + k22.substr(1) + "=", false},
           {"con_" + k22.substr(1) + ".", false},
           {"adb_" + k22, false},
           {"", false},
       }) {
    EXPECT_EQ(is_connection_id(text), valid) << text;
  }
  // The same text passes or fails by the prefix asked for; both prefixes have four characters, so
  // the length cannot decide it.
  EXPECT_TRUE(is_prefixed_id("pfr_" + k22, "pfr_"));
  EXPECT_FALSE(is_prefixed_id("pfr_" + k22, "pkh_"));
}

TEST(Validators, DigestTexts) {
  EXPECT_EQ(kDigest.size(), 43u);
  EXPECT_TRUE(is_digest_text(kDigest));
  EXPECT_TRUE(is_digest_text(std::string(43, '_')));  // need not decode to 32 bytes
  EXPECT_FALSE(is_digest_text(kDigest + "="));
  // One character dropped and one added keeps the length at 43, which leaves the '+' as the only
  // reason to refuse.
  EXPECT_FALSE(is_digest_text(kDigest.substr(1) + "+"));
  EXPECT_FALSE(is_digest_text(kDigest.substr(1)));
  EXPECT_FALSE(is_digest_text(""));
}

TEST(Validators, IdTexts) {
  // The limit is inclusive: 128 characters pass and 129 do not.
  EXPECT_TRUE(is_id_text(std::string(128, 'a'), 128));
  EXPECT_FALSE(is_id_text(std::string(129, 'a'), 128));
  EXPECT_TRUE(is_id_text("a.b:c-d_e", 128));
  EXPECT_FALSE(is_id_text("a/b", 128));
  EXPECT_FALSE(is_id_text("a b", 128));
  // These are the two UTF-8 bytes of one accented letter, far below the limit, so the refusal is
  // about the bytes and not the length.
  EXPECT_FALSE(is_id_text("\xc3\xa9", 128));
  EXPECT_FALSE(is_id_text("", 64));
  EXPECT_TRUE(is_id_text(std::string(64, '9'), 64));
  EXPECT_FALSE(is_id_text(std::string(65, '9'), 64));
}

// The id is inserted as raw JSON, so a caller brings its own quotes and can also pass a number or
// null.
std::string request_with_id(std::string_view id_json) {
  return std::string(R"({"schema_version":3,"message_type":"request","request_id":)") +
         std::string(id_json) + R"(,"command":"status","payload":{}})";
}

TEST(ParseIpcRequest, SizesComeFirst) {
  // Exactly 1 MiB of request: padded with white space after the object.
  std::string text = request_with_id(R"("r")");
  // White space after the object is still valid JSON, so the padding changes the size and nothing
  // else.
  text.resize(kMaxIpcRequestBytes, ' ');
  auto parsed = parse_ipc_request(text);
  ASSERT_TRUE(parsed);
  // The reported length counts the padding too, not just the object.
  EXPECT_EQ(parsed->request_byte_length, kMaxIpcRequestBytes);
  text.push_back(' ');
  EXPECT_EQ(parse_ipc_request(text).error(), "IPC_REQUEST_TOO_LARGE");
  // This text is not JSON either, yet the size code comes back: the length is judged before the
  // text is read.
  EXPECT_EQ(parse_ipc_request(std::string(kMaxIpcRequestBytes + 1, 'x')).error(),
            "IPC_REQUEST_TOO_LARGE");
  EXPECT_EQ(parse_ipc_request("").error(), "IPC_INVALID_COMMAND");
}

TEST(ParseIpcRequest, RefusesWhatDoesNotRead) {
  // The cases in turn: no JSON, text after the object, a repeated member, a wrong message type, an
  // unknown member and a negative version. They share one error code, so the streamed text is what
  // tells a failing case apart.
  for (
      std::string text : {
          std::string("not json"),
          request_with_id(R"("r")") + " x",
          std::string(
              R"({"schema_version":3,"schema_version":3,"message_type":"request","request_id":"r","command":"status","payload":{}})"),
          std::string(
              R"({"schema_version":3,"message_type":"response","request_id":"r","command":"status","payload":{}})"),
          std::string(
              R"({"schema_version":3,"message_type":"request","request_id":"r","command":"status","payload":{},"x":1})"),
          std::string(
              R"({"schema_version":-3,"message_type":"request","request_id":"r","command":"status","payload":{}})"),
      }) {
    EXPECT_EQ(parse_ipc_request(text).error(), "IPC_INVALID_COMMAND") << text;
  }
  // Form only: the schema version and the payload's kind are the dispatcher's checks.
  EXPECT_TRUE(parse_ipc_request(
      R"({"schema_version":9,"message_type":"request","request_id":"","command":"status","payload":null})"));
}

TEST(ExtractReplyRequestId, EchoesOnlyASafeId) {
  struct Case {
    std::string text;
    std::string id;
  };
  // An id is echoed up to 64 characters and replaced at 65. The escape in the raw string is
  // decoded by the JSON reader into a letter outside the allowed set. A repeated request_id is
  // refused even though both values agree, and text after the object costs an otherwise good id.
  for (const auto& [text, id] : std::vector<Case>{
           {request_with_id(R"("req-1.a:b_c")"), "req-1.a:b_c"},
           {request_with_id("\"" + std::string(64, 'a') + "\""), std::string(64, 'a')},
           {request_with_id("\"" + std::string(65, 'a') + "\""), "invalid-request"},
           {request_with_id(R"("a b")"), "invalid-request"},
           {request_with_id(R"("caf\u00e9")"), "invalid-request"},
           {request_with_id(R"("")"), "invalid-request"},
           {request_with_id("7"), "invalid-request"},
           {request_with_id("null"), "invalid-request"},
           {"", "invalid-request"},
           {"[1]", "invalid-request"},
           {R"({"request_id":"r","request_id":"r"})", "invalid-request"},
           {request_with_id(R"("r")") + "x", "invalid-request"},
           // Well-formed JSON, wrong envelope: the id is still echoed.
           {R"({"request_id":"r-2","command":"nope"})", "r-2"},
       }) {
    EXPECT_EQ(extract_reply_request_id(text), id) << text;
  }
}

}  // namespace
}  // namespace tessaryn::service
