// The update pipe's records: the strict request reader and the reply writer.

#include <gtest/gtest.h>

#include <string>

#include "ipc/update_records.h"

namespace tessaryn::ipc {
namespace {

// Five spellings of one request must read to the same record. Members may come in either order
// shown or positionally as an array, and the command may be a plain string or an object whose
// single member has the value null. Space, tab, CR and LF around the value are skipped.
TEST(UpdateIpcRequest, AcceptedForms) {
  const UpdateIpcRequest prepare{1, "r-1", UpdateIpcCommand::prepare};
  for (std::string_view text : {
           R"({"schema_version":1,"request_id":"r-1","command":"prepare"})",
           R"({"command":"prepare","request_id":"r-1","schema_version":1})",
           R"([1,"r-1","prepare"])",
           R"({"schema_version":1,"request_id":"r-1","command":{"prepare":null}})",
           " \t\r\n[1,\"r-1\",{\"prepare\":null}] \t\r\n",
       }) {
    auto read = read_update_ipc_request(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, prepare) << text;
  }
  // The schema and the id are judged by the pipe, not by the reader.
  auto other = read_update_ipc_request(
      R"({"schema_version":4294967295,"request_id":"a:b","command":"cancel"})");
  // 4294967295 is 2^32 - 1, the largest schema number that fits the 32-bit field, and it still
  // reads; one more is refused in the next test.
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, (UpdateIpcRequest{4294967295u, "a:b", UpdateIpcCommand::cancel}));
}

// Each text leaves the accepted forms in one respect, such as an unknown, repeated or missing
// member, a command in the wrong case, a number out of range or written as 1.0, or an array of the
// wrong length. The last one ends in a form feed, which is not JSON whitespace and so counts as
// trailing content.
TEST(UpdateIpcRequest, RejectedForms) {
  for (std::string_view text : {
           "",
           " ",
           "null",
           R"({"schema_version":1,"request_id":"r","command":"prepare","extra":0})",
           R"({"schema_version":1,"request_id":"r","request_id":"r","command":"prepare"})",
           R"({"schema_version":1,"request_id":"r"})",
           R"({"schema_version":1,"request_id":"r","command":"Prepare"})",
           R"({"schema_version":1,"request_id":"r","command":"update"})",
           R"({"schema_version":1,"request_id":"r","command":{"prepare":{}}})",
           R"({"schema_version":1,"request_id":"r","command":{"prepare":null,"cancel":null}})",
           R"({"schema_version":-1,"request_id":"r","command":"prepare"})",
           R"({"schema_version":4294967296,"request_id":"r","command":"prepare"})",
           R"({"schema_version":1.0,"request_id":"r","command":"prepare"})",
           R"({"schema_version":"1","request_id":"r","command":"prepare"})",
           R"({"schema_version":1,"request_id":7,"command":"prepare"})",
           R"([1,"r"])",
           R"([1,"r","prepare",0])",
           R"({"schema_version":1,"request_id":"r","command":"prepare"} x)",
           "{\"schema_version\":1,\"request_id\":\"r\",\"command\":\"prepare\"}\f",
       }) {
    EXPECT_FALSE(read_update_ipc_request(text).has_value()) << text;
  }
}

// Neither record sets the schema version, so the leading 1 comes from the record's default. The
// first leaves both byte counts unset and they are still written as 0, while its unset target
// version and error code are left out.
TEST(UpdateIpcResponse, CompactMembersInOrderAbsentOnesLeftOut) {
  UpdateIpcResponse version{.request_id = "v-1",
                            .ok = true,
                            .state = UpdateState::idle,
                            .service_version = "0.5.40",
                            .ipc_schema_version = 1};
  EXPECT_EQ(
      encode_update_ipc_response(version),
      R"({"schema_version":1,"request_id":"v-1","ok":true,"state":"idle",)"
      R"("service_version":"0.5.40","ipc_schema_version":1,"downloaded_bytes":0,"total_bytes":0})");
  // The byte count is 2^64 - 1. It has to be written from the integer itself, since a double would
  // round it to 18446744073709551616.
  UpdateIpcResponse failed{.ok = false,
                           .state = UpdateState::error,
                           .target_version = "0.5.41",
                           .downloaded_bytes = 18446744073709551615u,
                           .total_bytes = 4096,
                           .error_code = "artifact_hash_mismatch"};
  EXPECT_EQ(encode_update_ipc_response(failed),
            R"({"schema_version":1,"ok":false,"state":"error","target_version":"0.5.41",)"
            R"("downloaded_bytes":18446744073709551615,"total_bytes":4096,)"
            R"("error_code":"artifact_hash_mismatch"})");
  // The quote inside the id must be escaped. The expected text is a raw string, so its backslash
  // is really part of the output.
  EXPECT_EQ(encode_update_ipc_request({1, "a\"b", UpdateIpcCommand::status}),
            R"({"schema_version":1,"request_id":"a\"b","command":"status"})");
}

TEST(UpdateEnums, NamesInTheirOrder) {
  EXPECT_EQ(write_update_state(UpdateState::up_to_date), "up_to_date");
  EXPECT_EQ(write_update_state(UpdateState::error), "error");
  EXPECT_EQ(write_update_ipc_command(UpdateIpcCommand::cancel), "cancel");
  EXPECT_EQ(parse_update_ipc_command("install"), UpdateIpcCommand::install);
  // Command names match by exact case, and a name that does not match gives no value rather than a
  // default command.
  EXPECT_FALSE(parse_update_ipc_command("INSTALL").has_value());
}

}  // namespace
}  // namespace tessaryn::ipc
