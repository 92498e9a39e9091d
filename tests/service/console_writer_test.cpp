/*
 * Compares the exact text that write_ipc_response_json produces with literal JSON for successful,
 * bare and failed replies. Each case fills an IpcResponse by hand and passes it straight to the
 * writer, so no dispatcher or connection state takes part. Envelope and error members keep a fixed
 * order, while members inside data come out sorted by name, so a change in either order breaks
 * these strings.
 */
#include "service/console_writer.h"

#include <gtest/gtest.h>

namespace tessaryn::service {
namespace {

using ipc::IpcError;
using ipc::IpcResponse;
using ipc::RecoveryAction;

// Elements of an initializer_list are const, so values are copied into the object, and a repeated
// name keeps its last value.
json::JsonValue object(
    std::initializer_list<std::pair<std::string_view, json::JsonValue>> members) {
  json::JsonObject o;
  for (const auto& [name, value] : members) o.insert_or_assign(name, value);
  return json::JsonValue(std::move(o));
}

TEST(ConsoleWriter, RepliesAsThePipeSendsThem) {
  IpcResponse status;
  status.request_id = "local-status";
  status.ok = true;
  // Given out of order: data members are written in the byte order of their names.
  status.data = object({{"tx_bytes", json::JsonValue("0")},
                        {"state", json::JsonValue("idle")},
                        {"kind", json::JsonValue("status")},
                        {"traffic_available", json::JsonValue(false)},
                        {"rx_bytes", json::JsonValue("0")}});
  EXPECT_EQ(
      write_ipc_response_json(status),
      R"({"schema_version":3,"message_type":"response","request_id":"local-status","ok":true,)"
      R"("data":{"kind":"status","rx_bytes":"0","state":"idle","traffic_available":false,)"
      R"("tx_bytes":"0"}})");

  IpcResponse version;
  version.request_id = "local-version";
  version.ok = true;
  // The schema version is built as a number and prints as a bare 3, unlike the byte counters
  // above, which are strings and print as "0".
  version.data = object({{"service_version", json::JsonValue("0.5.40")},
                         {"kind", json::JsonValue("version")},
                         {"ipc_schema_version", json::JsonValue::from_u64(3)}});
  EXPECT_EQ(
      write_ipc_response_json(version),
      R"({"schema_version":3,"message_type":"response","request_id":"local-version","ok":true,)"
      R"("data":{"ipc_schema_version":3,"kind":"version","service_version":"0.5.40"}})");

  IpcResponse bare;
  bare.request_id = "a\"b\\c\x01\x1f\b\f\n\r\t\x7f/\xC3\xA9";
  EXPECT_EQ(write_ipc_response_json(bare),
            "{\"schema_version\":3,\"message_type\":\"response\",\"request_id\":"
            "\"a\\\"b\\\\c\\u0001\\u001f\\b\\f\\n\\r\\t\x7f/\xC3\xA9\",\"ok\":false}");
}

TEST(ConsoleWriter, ErrorRepliesWithEveryRecoveryName) {
  const std::pair<RecoveryAction, const char*> names[] = {
      {RecoveryAction::NONE, "NONE"},
      {RecoveryAction::RETRY, "RETRY"},
      {RecoveryAction::REFRESH_ACCOUNT, "REFRESH_ACCOUNT"},
      {RecoveryAction::REFRESH_PROFILES, "REFRESH_PROFILES"},
      {RecoveryAction::REAUTHENTICATE, "REAUTHENTICATE"},
      {RecoveryAction::REENROLL_DEVICE, "REENROLL_DEVICE"},
      {RecoveryAction::UPDATE_CLIENT, "UPDATE_CLIENT"},
      {RecoveryAction::CONTACT_SUPPORT, "CONTACT_SUPPORT"},
  };
  for (const auto& [recovery, name] : names) {
    IpcResponse reply;
    // ok is left at its default, which the expected text shows to be false.
    reply.request_id = "local-error";
    reply.error = IpcError{"IPC_INVALID_COMMAND", "VPN service response could not be encoded",
                           false, recovery, "cor_x"};
    EXPECT_EQ(
        write_ipc_response_json(reply),
        std::string(R"({"schema_version":3,"message_type":"response","request_id":"local-error",)"
                    R"("ok":false,"error":{"code":"IPC_INVALID_COMMAND","message":"VPN service )"
                    R"(response could not be encoded","retryable":false,"recovery":")") +
            name + R"(","correlation_id":"cor_x"}})");
  }
}

}  // namespace
}  // namespace tessaryn::service
