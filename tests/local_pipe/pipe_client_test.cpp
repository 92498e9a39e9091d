/*
 * Runs the pipe client against a server in the same process and compares replies and error texts.
 * TemporaryPipeRoot supplies the address, serve_pipe listens there, and the accepted connection
 * plays the service by writing raw bytes. Where the client call sends and waits in one step, a
 * second thread has to be the peer; where connecting and reading are separate calls, one thread
 * does both sides in turn. Failures that need no server use an address nothing listens on.
 */
#include "local_pipe/pipe_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temporary_pipe_root.h"

namespace tessaryn::local_pipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The result views the caller's characters without copying them, so the text must outlive the use
// of the bytes.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(StatusProbe, TheRequestIdIsCheckedBeforeThePipeIsTouched) {
  platform::PipeAddress nowhere{"/nonexistent/pipe", "x"};
  // Empty, 65 bytes long, with a space, with a slash, not ASCII: each id gets the id error
  // although the address cannot be opened, which shows which check runs first.
  for (std::string id : {std::string(), std::string(65, 'a'), std::string("a b"),
                         std::string("a/b"), std::string("\xC3\xA9")}) {
    auto result = probe_local_ipc_status(nowhere, id, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "local IPC v3 status request id rejected");
  }
  // At 64 bytes the id passes, so the failure now comes from opening the pipe.
  auto result = probe_local_ipc_status(nowhere, std::string(64, 'a'), {0ms, 0ms, 0ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("failed to open local service pipe: No such file"))
      << result.error();
}

TEST(ReadPipeResponseText, LimitAndEncoding) {
  testing::TemporaryPipeRoot pipe_root("p");
  const platform::PipeAddress& address = pipe_root.address();
  auto server = platform::serve_pipe(address);
  ASSERT_TRUE(server.has_value());
  struct Case {
    std::string reply;
    std::size_t limit;
    Result<std::string> expected;
  } cases[] = {
      {std::string(20000, 'x'), 20000, std::string(20000, 'x')},
      {std::string(20001, 'x'), 20000, fail("label response exceeds maximum size")},
      {"ok\xFF", 100,
       fail("label response is not utf-8: invalid utf-8 sequence of 1 bytes from index 2")},
  };
  for (const Case& c : cases) {
    // One thread plays both sides, so the order is fixed: connect, accept, write, then read.
    auto client = platform::connect_pipe(address);
    ASSERT_TRUE(client.has_value());
    auto connection = (*server)->accept();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE((*connection)->write_message(bytes_of(c.reply)).has_value());
    EXPECT_EQ(read_pipe_response_text(**client, c.limit, "label"), c.expected);
  }
  server->reset();
}

TEST(UpdateProbe, SendsTheRequestAndReturnsTheReplyUnparsed) {
  testing::TemporaryPipeRoot pipe_root("u");
  const platform::PipeAddress& address = pipe_root.address();

  auto absent = send_local_update_probe(address, "x", ipc::UpdateIpcCommand::version);
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().starts_with("failed to open local update pipe: No such file"))
      << absent.error();

  auto server = platform::serve_pipe(address);
  ASSERT_TRUE(server.has_value());
  std::string received;
  std::thread peer([&] {
    auto connection = (*server)->accept();
    ASSERT_TRUE(connection.has_value());
    std::vector<std::byte> buffer(8192);
    auto read = (*connection)->read(buffer);
    ASSERT_TRUE(read.has_value());
    received.assign(reinterpret_cast<const char*>(buffer.data()), read->size);
    ASSERT_TRUE((*connection)->write_message(bytes_of("not json")).has_value());
  });
  // The id is the caller's business: it travels as given, escaped.
  auto reply = send_local_update_probe(address, "a:b\"", ipc::UpdateIpcCommand::version);
  // The join must come before received is read, as the peer thread writes it without a lock.
  peer.join();
  EXPECT_EQ(received, R"({"schema_version":1,"request_id":"a:b\"","command":"version"})");
  EXPECT_EQ(reply, std::string("not json"));

  std::thread silent([&] {
    auto connection = (*server)->accept();
    ASSERT_TRUE(connection.has_value());
    // 65537 bytes is 64 KiB plus one; this peer answers without reading the request.
    ASSERT_TRUE((*connection)->write_message(bytes_of(std::string(65537, 'x'))).has_value());
  });
  auto too_long = send_local_update_probe(address, "x", ipc::UpdateIpcCommand::status);
  silent.join();
  EXPECT_EQ(too_long, fail("local update response exceeds maximum size"));
  server->reset();
}

}  // namespace
}  // namespace tessaryn::local_pipe
