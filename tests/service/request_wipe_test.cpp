// Proves that a request's bytes leave no readable copy: every heap block the
// pipe turn releases is scanned for the secret marker, which only the
// request's password holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "crypto/secret.h"
#include "heap_marker_scan.h"
#include "service/named_pipe.h"
#include "temporary_folder.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers without keeping anything of the request.
class QuietHandler final : public RequestHandler {
 public:
  Result<std::string> handle(std::string_view request, CallerVerdict) override {
    seen = request.find(testing::kHeapMarker) != std::string_view::npos;
    return std::string("handled");
  }
  Result<std::string> reject(std::string_view, std::string_view) override {
    return std::string("rejected");
  }
  bool seen = false;
};

// A connect request whose password is the marker, padded to `size` bytes in
// the profile so that a large one arrives in several chunks.
crypto::SecretString connect_request(std::size_t padding) {
  crypto::SecretString text(R"({"schema_version":3,"message_type":"request",)"
                            R"("request_id":"c-1","command":"connect_user_local",)"
                            R"("payload":{"origin":"user_local","transport":"naive",)"
                            R"("profile":{"host":"naive.example","port":443,"username":"u",)"
                            R"("password":")");
  text.append(testing::kHeapMarker);
  text.append(R"(","note":")");
  for (std::size_t i = 0; i < padding; ++i) text.push_back('p');
  text.append(R"("},"local_policy":{}}})");
  return text;
}

TEST(RequestWipe, AConnectRequestThroughThePipeTurnLeavesNoCopy) {
  testing::TemporaryFolder folder;
  const platform::PipeAddress address{folder.path() / "pipe", std::string(kServicePipeSocketName)};
  IpcPipeEndpoint endpoint(address);
  ASSERT_TRUE(endpoint.server().has_value());
  auto inspector = platform::make_process_inspector();
  QuietHandler handler;
  CallerExecutableCheck check = [](std::string_view, int) -> Result<void> { return fail("no"); };
  IpcTurn turn{endpoint, handler, *inspector, check, 5000ms};

  // One chunk, and several chunks (the chunk buffer is 64 KiB) with the
  // marker near the front.
  for (std::size_t padding : {std::size_t{0}, std::size_t{100000}}) {
    SCOPED_TRACE(padding);
    // The whole request waits in the socket before the turn starts, so the
    // client's own buffers are released outside the watched turn.
    auto client = open_local_service_pipe(address);
    ASSERT_TRUE(client.has_value()) << client.error();
    {
      const crypto::SecretString request = connect_request(padding);
      ASSERT_TRUE(
          (*client)->write_message(std::as_bytes(std::span(request.data(), request.size()))));
    }

    // The reply is flushed only once read: the client reads it meanwhile
    // (nothing it holds has the marker).
    auto reply = std::async(std::launch::async, [&] {
      return read_pipe_response_text(**client, kMaxReplyBytes, "test");
    });
    testing::heap_marker_hits = 0;
    testing::heap_marker_watching = true;
    auto served = serve_ipc_connection(turn);
    testing::heap_marker_watching = false;
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_TRUE(handler.seen);
    EXPECT_EQ(testing::heap_marker_hits.load(), 0u) << "a released block held the password";
    EXPECT_EQ(reply.get(), "handled");
  }
}

}  // namespace
}  // namespace tessaryn::service
