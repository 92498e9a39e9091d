/*
 * Pins the JSON text of the service's replies, since clients depend on its exact form. Values go
 * through the reply builders and then either through the full encoder, which adds the envelope, or
 * through the compact writer for the data alone. Members inside data come out in byte order of
 * their names, while the envelope and the error object keep a fixed order of their own. The
 * rejection test goes the other way as well, reading the produced text back with the response
 * reader.
 */
#include "service/replies.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "fake_connection_runtime.h"
#include "json/writer.h"
#include "service/protocol_v3.h"

namespace tessaryn::service {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the text is still returned, and the caller's comparison fails as well.
std::string encoded(const ipc::IpcResponse& response) {
  std::string out;
  EXPECT_TRUE(encode_ipc_response(response, out));
  return out;
}

// Default values describe an idle service: the byte counters are written as the text "0", and
// optional members without a value are left out instead of being null.
TEST(Replies, IdleStatusAndVersionAreExact) {
  EXPECT_EQ(
      encoded(build_ipc_status_response("local-status", {})),
      R"({"schema_version":3,"message_type":"response","request_id":"local-status","ok":true,"data":{"kind":"status","rx_bytes":"0","state":"idle","traffic_available":false,"tx_bytes":"0"}})");
  EXPECT_EQ(
      encoded(build_ipc_version_response("local-version", "0.5.40")),
      R"({"schema_version":3,"message_type":"response","request_id":"local-version","ok":true,"data":{"ipc_schema_version":3,"kind":"version","service_version":"0.5.40"}})");
}

// The session id is the largest signed 64-bit value, the upper end of what is written, and
// rx_bytes is the largest unsigned one. Both are sent as strings, so no digit depends on how a
// reader handles large numbers.
TEST(Replies, StatusWithEveryMemberInByteOrder) {
  StatusReplyValues values;
  values.state = ipc::ServiceState::connected;
  values.active_connection_id = "con_AAAAAAAAAAAAAAAAAAAAAA";
  values.active_member_id = "mem_1";
  values.active_transport = ipc::TransportKind::trust_tunnel;
  values.safe_error_code = "ENGINE_RUNTIME_FAILED";
  values.traffic_session_id = 9223372036854775807ULL;
  values.rx_bytes = std::numeric_limits<std::uint64_t>::max();
  values.tx_bytes = 7;
  values.traffic_available = true;
  const ipc::IpcResponse reply = build_ipc_status_response("r", values);
  EXPECT_EQ(
      json::to_compact_json(*reply.data),
      R"({"active_connection_id":"con_AAAAAAAAAAAAAAAAAAAAAA","active_member_id":"mem_1","active_transport":"trust_tunnel","kind":"status","rx_bytes":"18446744073709551615","safe_error_code":"ENGINE_RUNTIME_FAILED","state":"connected","traffic_available":true,"traffic_session_id":"9223372036854775807","tx_bytes":"7"})");
}

// The id is unsigned here but judged as a signed value: 1 << 63 reads as the smallest negative
// number and the maximum as -1, so both are omitted just like 0. The smallest id that is written
// is 1.
TEST(Replies, TrafficSessionIdIsLeftOutUnlessPositiveAsSigned) {
  for (std::uint64_t id :
       {std::uint64_t{0}, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    StatusReplyValues values;
    values.traffic_session_id = id;
    EXPECT_EQ(build_ipc_status_response("r", values).data->find("traffic_session_id"), nullptr)
        << id;
  }
  StatusReplyValues values;
  values.traffic_session_id = 1;
  EXPECT_EQ(build_ipc_status_response("r", values).data->find("traffic_session_id")->as_string(),
            "1");
}

TEST(Replies, ErrorReplyMembersInOrder) {
  const std::string text =
      encoded(build_ipc_error_response("r", "IPC_INVALID_COMMAND", "VPN service request is invalid",
                                       false, ipc::RecoveryAction::NONE));
  const std::string head =
      R"({"schema_version":3,"message_type":"response","request_id":"r","ok":false,"error":{"code":"IPC_INVALID_COMMAND","message":"VPN service request is invalid","retryable":false,"recovery":"NONE","correlation_id":"cor_)";
  // The 22 characters after cor_ are checked by length alone, as their value is not fixed by the
  // input; the last 3 close the string and both objects. This is an ASSERT because a text shorter
  // than 3 would make the substr below throw.
  ASSERT_EQ(text.size(), head.size() + 22 + 3);
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - 3), "\"}}");
}

// An unreadable request has no id to echo, so the reply carries "invalid-request" in its place.
// The message passed to reject goes out as given, with no retry and no recovery action.
TEST(Replies, RejectionOfAnUnreadableRequest) {
  testing::FakeConnectionRuntime runtime;
  ServiceContext context{runtime, runtime.build_engine_runtime()};
  IpcRequestDispatcher dispatcher(context, "0.5.40");
  auto text = dispatcher.reject("IPC_INVALID_COMMAND", "VPN service request encoding is invalid");
  ASSERT_TRUE(text);
  auto reply = ipc::read_ipc_response_bytes(*text);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->request_id, "invalid-request");
  EXPECT_EQ(reply->error->message, "VPN service request encoding is invalid");
  EXPECT_FALSE(reply->error->retryable);
  EXPECT_EQ(reply->error->recovery, ipc::RecoveryAction::NONE);
}

// Unlike the status reply, absent values are written as null here, so the set of members stays the
// same, and an empty profile list is written as [].
TEST(Replies, ManagedTargetResultsWriteNullsAndByteOrder) {
  ManagedTargetAuthorityStatus status;
  status.authority_state = "staged";
  status.delivery_mode = "d";
  status.minimum_delivery_mode = "m";
  status.authority_digest = "a";
  status.journal_sequence = 4;
  EXPECT_EQ(
      json::to_compact_json(write_target_authority_status(status)),
      R"({"authority_digest":"a","authority_state":"staged","bundle_digest":null,"bundle_id":null,"bundle_payload_digest":null,"bundle_revision":null,"client_capabilities_cache_until":null,"credential_target_envelope_digest":null,"credential_target_plan_digest":null,"delivery_mode":"d","journal_sequence":4,"last_verified_at":null,"minimum_delivery_mode":"m","profile_keyset_version":null,"profile_signing_key_id":null,"profiles":[]})");
  // The revision is a bare JSON number even at the 64-bit maximum, which must survive without
  // rounding or a sign.
  status.bundle_revision = 18446744073709551615ULL;
  status.profiles = {{"p1", "Label"}};
  const json::JsonValue written = write_target_authority_status(status);
  EXPECT_EQ(json::to_compact_json(*written.find("profiles")),
            R"([{"managed_label":"Label","profile_id":"p1"}])");
  EXPECT_EQ(json::to_compact_json(*written.find("bundle_revision")), "18446744073709551615");
  EXPECT_EQ(json::to_compact_json(write_target_profile_entry({"p", "l"})),
            R"({"managed_label":"l","profile_id":"p"})");

  // Filled by position, so the order follows the struct's declaration and not the sorted JSON
  // below: 2 is the bundle revision, 9 the journal sequence, and nullopt the plan digest that
  // appears as null. The short distinct strings expose two swapped members.
  ManagedTargetBundleAcceptance result{ipc::DeliveryOperation::refreshed,
                                       "s",
                                       "d",
                                       "m",
                                       "src",
                                       "tgt",
                                       "b",
                                       2,
                                       "bd",
                                       std::nullopt,
                                       "env",
                                       9};
  EXPECT_EQ(
      json::to_compact_json(write_bundle_acceptance_result(result)),
      R"({"authority_state":"s","bundle_digest":"bd","bundle_id":"b","bundle_revision":2,"credential_target_envelope_digest":"env","credential_target_plan_digest":null,"delivery_mode":"d","journal_sequence":9,"minimum_delivery_mode":"m","operation":"refreshed","source_authority_digest":"src","target_authority_digest":"tgt"})");
}

}  // namespace
}  // namespace tessaryn::service
