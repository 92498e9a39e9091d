/*
 * Pins down which request payloads the service's parsers accept and which error code each refusal
 * carries. A case writes its payload as JSON text, request_with turns that into an IpcRequest, a
 * parser reads it, and code() reduces the result to "ok" or the error code for comparison. Most
 * cases change one thing in an otherwise valid payload, so the shared identifiers and builders
 * must stay valid or the refusals stop proving what they are for. The size cases sit right at a
 * limit and one byte above it.
 */
#include "service/payload_parsing.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "service/request_parsing.h"

namespace tessaryn::service {
namespace {

// Common tail of the prefixed identifiers. The prefix (adb_, ins_, con_, reh_, pkh_ or pfr_) tells
// the kinds apart, so the wrong-kind cases below keep this tail and swap the prefix alone.
const std::string k22 = "AAAAAAAAAAAAAAAAAAAAAA";
// Exactly 43 characters. The "challenge bad hash" case appends one "=" to make 44 and expects a
// refusal.
const std::string kDigest(43, 'D');
// Built from k22 during static initialization, which follows the order of definition within a
// file, so it has to stay below k22.
const std::string kScope = R"({"account_device_binding_id":"adb_)" + k22 +
                           R"(","device_id":"device-1","installation_id":"ins_)" + k22 + R"("})";

// The byte length is whatever the caller claims, not the size of the payload text, so a limit on
// the whole request can be tested with a tiny payload. The text must be strict JSON, because the
// parsed value is moved out whatever the EXPECT says; a refusal under test therefore has to come
// from the payload parser, not from the JSON reader.
ipc::IpcRequest request_with(std::string_view payload, std::uint64_t byte_length = 100) {
  ipc::IpcRequest request;
  request.schema_version = 3;
  request.request_id = "r";
  auto value = json::parse_strict_json(payload);
  EXPECT_TRUE(value) << payload;
  request.payload = std::move(*value);
  request.request_byte_length = byte_length;
  return request;
}

// Gives parsers with different result types one comparable outcome. It looks at the outer result
// alone: a successful parse that holds an empty optional is still "ok".
template <class T>
std::string code(const ParseResult<T>& result) {
  return result ? "ok" : std::string(result.error());
}

// A JSON object whose canonical text has exactly `size` bytes: {"a":"xxx..."}.
std::string object_of_canonical_size(std::size_t size) {
  // The frame {"a":""} takes 8 bytes and each x adds one, since x needs no escaping: a size of
  // 16384 gives 16376 of them. The size must be at least 8, or the unsigned subtraction wraps
  // around.
  return R"({"a":")" + std::string(size - 8, 'x') + R"("})";
}

// The result has two layers: the outer one says whether the payload was valid, the inner optional
// whether a hash was given. An empty object is valid and means no constraint, so it is checked
// directly and not through code().
TEST(AccountConstraint, EmptyHashAndReadiness) {
  auto none = parse_account_constraint(request_with("{}"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Left without its closing brace so that each case can add members before closing it.
  const std::string hash = R"({"expected_account_id_hash":")" + kDigest + "\"";
  EXPECT_EQ(parse_account_constraint(request_with(hash + "}")).value(), kDigest);
  // The member is accepted when it is true. An explicit false or null is refused, so a caller who
  // does not want it has to leave it out.
  EXPECT_EQ(code(parse_account_constraint(request_with(hash + R"(,"reset_readiness":true})"))),
            "ok");
  EXPECT_EQ(code(parse_account_constraint(request_with(hash + R"(,"reset_readiness":false})"))),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(parse_account_constraint(request_with(hash + R"(,"reset_readiness":null})"))),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(parse_account_constraint(request_with(R"({"expected_account_id_hash":"short"})"))),
            "IPC_INVALID_COMMAND");
  // A member the parser does not know is refused, not ignored, and so is a payload that is not an
  // object.
  EXPECT_EQ(code(parse_account_constraint(request_with(R"({"x":1})"))), "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(parse_account_constraint(request_with("null"))), "IPC_INVALID_COMMAND");
}

// The limit may be absent or null; when it is a number it must lie from 1 to 9223372036854775807,
// the largest signed 64-bit value. Zero does not stand for "no limit": it is refused like -1 and
// like the value one above the maximum.
TEST(ConnectUserLocal, TrafficLimitRange) {
  const std::string base =
      R"({"origin":"user_local","transport":"naive","profile":{},"local_policy":{})";
  struct Case {
    std::string tail;
    std::string expected;
  };
  for (const auto& [tail, expected] : std::vector<Case>{
           {"}", "ok"},
           {R"(,"traffic_limit_bytes":null})", "ok"},
           {R"(,"traffic_limit_bytes":1})", "ok"},
           {R"(,"traffic_limit_bytes":9223372036854775807})", "ok"},
           {R"(,"traffic_limit_bytes":0})", "IPC_USER_LOCAL_PROFILE_INVALID"},
           {R"(,"traffic_limit_bytes":9223372036854775808})", "IPC_USER_LOCAL_PROFILE_INVALID"},
           {R"(,"traffic_limit_bytes":-1})", "IPC_USER_LOCAL_PROFILE_INVALID"},
       }) {
    EXPECT_EQ(code(parse_connect_user_local_payload(request_with(base + tail))), expected) << tail;
  }
  // The same payload as the base but without its transport, which has no default.
  EXPECT_EQ(code(parse_connect_user_local_payload(
                request_with(R"({"origin":"user_local","profile":{},"local_policy":{}})"))),
            "IPC_USER_LOCAL_PROFILE_INVALID");
}

// Two error codes are in play: a payload of the wrong form gives IPC_MANAGED_REFERENCE_REQUIRED,
// and a well-formed one that is too big gives IPC_REQUEST_TOO_LARGE. Clients can tell the two
// apart, so the order of the checks is part of the contract.
TEST(ConnectManaged, ValidityBeforeSize) {
  // An empty id selects the valid default, so this helper cannot express an empty connection_id.
  auto payload = [](std::string_view bundle, std::string_view policy = "{}",
                    std::string_view id = "") {
    return R"({"connection_id":")" + (id.empty() ? "con_" + k22 : std::string(id)) +
           R"(","bundle":)" + std::string(bundle) + R"(,"local_policy":)" + std::string(policy) +
           "}";
  };
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(payload("{}")))), "ok");
  // The bundle must be an object, and a null or a fraction inside it is refused as well, not just
  // at its top level.
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(payload(R"({"a":null})")))),
            "IPC_MANAGED_REFERENCE_REQUIRED");
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(payload(R"({"a":1.5})")))),
            "IPC_MANAGED_REFERENCE_REQUIRED");
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(payload("[]")))),
            "IPC_MANAGED_REFERENCE_REQUIRED");
  // Differs from the valid id in letter case alone, so the prefix is matched case-sensitively.
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(payload("{}", "{}", "CON_" + k22)))),
            "IPC_MANAGED_REFERENCE_REQUIRED");
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(R"({"bundle":{}})"))),
            "IPC_MANAGED_REFERENCE_REQUIRED");
  // 786432 is 768 * 1024. The limit applies to the bundle's canonical text and includes the limit
  // itself; the next case is one byte longer and fails.
  EXPECT_EQ(
      code(parse_connect_managed_payload(request_with(payload(object_of_canonical_size(786432))))),
      "ok");
  EXPECT_EQ(
      code(parse_connect_managed_payload(request_with(payload(object_of_canonical_size(786433))))),
      "IPC_REQUEST_TOO_LARGE");
  // 131073 is 128 * 1024 + 1. The bundle here is just {}, so the policy is refused for its own
  // size.
  EXPECT_EQ(code(parse_connect_managed_payload(
                request_with(payload("{}", object_of_canonical_size(131073))))),
            "IPC_REQUEST_TOO_LARGE");
  // Here the claimed request length decides: 921600 (900 * 1024) passes and 921601 does not,
  // although the payload is the same few bytes in both.
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(payload("{}"), 921600))), "ok");
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(payload("{}"), 921601))),
            "IPC_REQUEST_TOO_LARGE");
  // Malformed and too large: malformed.
  EXPECT_EQ(code(parse_connect_managed_payload(request_with(payload(R"({"a":null})"), 921601))),
            "IPC_MANAGED_REFERENCE_REQUIRED");
}

// An oversized receipt gives IPC_INVALID_COMMAND, the same code as a malformed one, unlike the
// managed connect parser with its separate code for size.
TEST(ResetInstallation, ReceiptIsACanonicalObjectOfAtMost16KiB) {
  auto payload = [](std::string_view receipt) {
    return R"({"receipt":)" + std::string(receipt) + "}";
  };
  EXPECT_EQ(code(parse_reset_installation_payload(
                request_with(payload(object_of_canonical_size(16384))))),
            "ok");
  EXPECT_EQ(code(parse_reset_installation_payload(
                request_with(payload(object_of_canonical_size(16385))))),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(parse_reset_installation_payload(request_with(payload("[]")))),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(parse_reset_installation_payload(request_with(payload(R"({"a":null})")))),
            "IPC_INVALID_COMMAND");
}

// The subject argument is a whole JSON member with its leading comma, or empty to leave the member
// out. The response argument is a JSON string literal with its own quotes, so the document inside
// it is escaped once: "{\"a\":1}" carries the text {"a":1}.
std::string online(std::string_view operation, std::string_view subject_member,
                   std::string_view response_jcs) {
  return R"({"accept_kind":"online_response","operation":")" + std::string(operation) +
         R"(","scope":)" + kScope + std::string(subject_member) +
         R"(,"expected_source_authority_digest":")" + kDigest +
         R"(","request_context":{"request_id":"pfr_)" + k22 + R"(","request_nonce":")" + kDigest +
         R"(","request_authority_digest":")" + kDigest + R"("},"response_jcs":)" +
         std::string(response_jcs) + "}";
}

TEST(BundleAccept, OnlineResponseRules) {
  const std::string subject = R"(,"credential_target_account_subject":"acct-1")";
  const std::string jcs = R"("{\"a\":1,\"b\":[true]}")";
  struct Case {
    std::string payload;
    std::string expected;
  };
  // The first rows pair operations with the subject: prepared needs one, reconciled and recovered
  // do without, and reconciled with one is refused. The last five rows keep a valid prepared
  // request and vary the response text, which must already be canonical: a space after a colon or
  // keys out of order (b before a) is refused, not normalized. An array, an empty string and a
  // null member are refused too.
  for (const auto& [payload, expected] : std::vector<Case>{
           {online("prepared", subject, jcs), "ok"},
           {online("prepared", "", jcs), "IPC_INVALID_COMMAND"},
           {online("reconciled", "", jcs), "ok"},
           {online("recovered", "", jcs), "ok"},
           {online("reconciled", subject, jcs), "IPC_INVALID_COMMAND"},
           {online("idempotent", subject, jcs), "IPC_INVALID_COMMAND"},
           {online("rolled_back", subject, jcs), "IPC_INVALID_COMMAND"},
           {online("enforced", R"(,"credential_target_account_subject":"a b")", jcs),
            "IPC_INVALID_COMMAND"},
           {online("prepared", subject, R"("{\"a\": 1}")"), "IPC_INVALID_COMMAND"},
           {online("prepared", subject, R"("{\"b\":1,\"a\":2}")"), "IPC_INVALID_COMMAND"},
           {online("prepared", subject, R"("[1]")"), "IPC_INVALID_COMMAND"},
           {online("prepared", subject, R"("")"), "IPC_INVALID_COMMAND"},
           {online("prepared", subject, R"("{\"a\":null}")"), "IPC_INVALID_COMMAND"},
       }) {
    EXPECT_EQ(code(parse_bundle_accept_payload(request_with(payload))), expected) << payload;
  }
}

TEST(BundleAccept, RollbackRules) {
  auto rollback = [](std::string_view subject, std::string_view scope = kScope) {
    return R"({"accept_kind":"rollback","scope":)" + std::string(scope) +
           R"(,"credential_target_account_subject":")" + std::string(subject) +
           R"(","expected_source_authority_digest":")" + kDigest +
           R"(","profile_keyset":{},"rollback_receipt":{}})";
  };
  // The subject may have 64 characters but not 65, and it may not be empty.
  EXPECT_EQ(code(parse_bundle_accept_payload(request_with(rollback(std::string(64, 's'))))), "ok");
  EXPECT_EQ(code(parse_bundle_accept_payload(request_with(rollback(std::string(65, 's'))))),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(parse_bundle_accept_payload(request_with(rollback("")))), "IPC_INVALID_COMMAND");
  // The installation id carries the adb_ prefix in place of ins_ and the rest of the scope is
  // valid, so a scope whose ids are of the wrong kind does not pass.
  const std::string wrong_scope = R"({"account_device_binding_id":"adb_)" + k22 +
                                  R"(","device_id":"device-1","installation_id":"adb_)" + k22 +
                                  R"("})";
  EXPECT_EQ(code(parse_bundle_accept_payload(request_with(rollback("s", wrong_scope)))),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(code(parse_bundle_accept_payload(request_with(R"({"accept_kind":"other"})"))),
            "IPC_INVALID_COMMAND");
}

// One table for parsers with unrelated result types. Each row calls its parser while the table is
// being built and stores the outcome as text, so the loop just compares strings and the row's name
// identifies a failure.
TEST(OtherParsers, IdentifiersAndObjects) {
  const std::string reh = "reh_" + k22;
  struct Case {
    std::string name;
    std::string outcome;
    std::string expected;
  };
  // Handoff ids need reh_ and key handles pkh_, so the bad rows swap the two. Strictness differs
  // between parsers: the proof parser takes null and an array as documents, while the rollback
  // parser refuses a null receipt and the verify parser an array response. An oversized policy on
  // a managed target gives IPC_INVALID_COMMAND, where the managed connect parser answers
  // IPC_REQUEST_TOO_LARGE.
  for (
      const auto& [name, outcome, expected] : std::vector<Case>{
          {"begin ok",
           code(parse_begin_enrollment_payload(
               request_with(R"({"device_id":"d","enrollment_handoff_id":")" + reh + "\"}"))),
           "ok"},
          {"begin bad handoff",
           code(parse_begin_enrollment_payload(
               request_with(R"({"device_id":"d","enrollment_handoff_id":"pkh_)" + k22 + "\"}"))),
           "IPC_INVALID_COMMAND"},
          {"begin long device",
           code(parse_begin_enrollment_payload(
               request_with(R"({"device_id":")" + std::string(129, 'd') +
                            R"(","enrollment_handoff_id":")" + reh + "\"}"))),
           "IPC_INVALID_COMMAND"},
          {"refresh ok",
           code(parse_refresh_enrollment_capability_payload(
               request_with(R"({"device_id":"d","pending_key_handle":"pkh_)" + k22 +
                            R"(","enrollment_handoff_id":")" + reh + "\"}"))),
           "ok"},
          {"refresh bad handle",
           code(parse_refresh_enrollment_capability_payload(
               request_with(R"({"device_id":"d","pending_key_handle":"reh_)" + k22 +
                            R"(","enrollment_handoff_id":")" + reh + "\"}"))),
           "IPC_INVALID_COMMAND"},
          {"proof any documents",
           code(parse_complete_proof_payload(
               request_with(R"({"profile_keyset":null,"challenge":[]})"))),
           "ok"},
          {"finalize missing", code(parse_finalize_key_payload(request_with(R"({"receipt":{}})"))),
           "IPC_INVALID_COMMAND"},
          {"challenge ok",
           code(parse_rollout_admission_challenge_payload(request_with(
               R"({"requested_kind":"prepare","device_id":"d","expected_account_id_hash":")" +
               kDigest + "\"}"))),
           "ok"},
          {"challenge bad hash",
           code(parse_rollout_admission_challenge_payload(request_with(
               R"({"requested_kind":"prepare","device_id":"d","expected_account_id_hash":")" +
               kDigest + "=\"}"))),
           "IPC_INVALID_COMMAND"},
          {"verify ok",
           code(parse_rollout_admission_verify_payload(
               request_with(R"({"response":{},"expected_account_id_hash":")" + kDigest + "\"}"))),
           "ok"},
          {"verify array",
           code(parse_rollout_admission_verify_payload(
               request_with(R"({"response":[],"expected_account_id_hash":")" + kDigest + "\"}"))),
           "IPC_INVALID_COMMAND"},
          {"rollback ok",
           code(parse_finalize_managed_delivery_rollback_payload(
               request_with(R"({"profile_keyset":{},"rollback_receipt":{}})"))),
           "ok"},
          {"rollback receipt null",
           code(parse_finalize_managed_delivery_rollback_payload(
               request_with(R"({"profile_keyset":{},"rollback_receipt":null})"))),
           "IPC_INVALID_COMMAND"},
          {"authority ok",
           code(parse_managed_target_authority_status_payload(
               request_with(R"({"scope":)" + kScope + "}"))),
           "ok"},
          {"authority bad scope",
           code(parse_managed_target_authority_status_payload(request_with(
               R"({"scope":{"account_device_binding_id":"x","device_id":"d","installation_id":"y"}})"))),
           "IPC_INVALID_COMMAND"},
          {"target ok",
           code(parse_connect_managed_target_payload(
               request_with(R"({"scope":)" + kScope + R"(,"expected_source_authority_digest":")" +
                            kDigest + R"(","profile_id":"p-1","local_policy":{}})"))),
           "ok"},
          {"target policy array",
           code(parse_connect_managed_target_payload(
               request_with(R"({"scope":)" + kScope + R"(,"expected_source_authority_digest":")" +
                            kDigest + R"(","profile_id":"p-1","local_policy":[]})"))),
           "IPC_INVALID_COMMAND"},
          {"target policy too large",
           code(parse_connect_managed_target_payload(
               request_with(R"({"scope":)" + kScope + R"(,"expected_source_authority_digest":")" +
                            kDigest + R"(","profile_id":"p-1","local_policy":)" +
                            object_of_canonical_size(131073) + "}"))),
           "IPC_INVALID_COMMAND"},
      }) {
    EXPECT_EQ(outcome, expected) << name;
  }
}

// The two documents are of a form the proof parser accepts, so the extra member "after" is what
// makes it refuse. The request must still hold both documents afterwards, not a payload partly
// taken apart.
TEST(Parsers, LeaveTheRequestPayloadAsItWas) {
  const ipc::IpcRequest request =
      request_with(R"({"after":1,"profile_keyset":{"k":[1,2]},"challenge":"c"})");
  // A separate copy, taken before the parse, so that a change to the request cannot show up on
  // both sides of the comparison.
  const json::JsonValue before = json::clone_json_value(request.payload);
  EXPECT_FALSE(parse_complete_proof_payload(request));
  EXPECT_EQ(request.payload, before);
}

}  // namespace
}  // namespace tessaryn::service
