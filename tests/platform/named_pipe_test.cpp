#include "platform/named_pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scoped_variable.h"
#include "temporary_pipe_root.h"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

class NamedPipeTest : public ::testing::Test {
 protected:
  std::unique_ptr<PipeServer> serve() {
    auto server = serve_pipe(address_);
    EXPECT_TRUE(server.has_value()) << server.error().text();
    return server ? std::move(*server) : nullptr;
  }

  // A server with one client connected to it, seen from both ends.
  struct Connected {
    std::unique_ptr<PipeServer> server;
    std::unique_ptr<PipeConnection> client;
    std::unique_ptr<PipeConnection> connection;
  };
  Connected connected() {
    Connected pair;
    pair.server = serve();
    if (!pair.server) return pair;
    auto client = connect_pipe(address_);
    EXPECT_TRUE(client.has_value()) << client.error().text();
    if (!client) return pair;
    pair.client = std::move(*client);
    auto connection = pair.server->accept();
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    if (connection) pair.connection = std::move(*connection);
    return pair;
  }

  // Reads one whole message through a buffer of the given size.
  static std::string read_message(PipeConnection& connection, std::size_t buffer_size,
                                  int* chunks = nullptr) {
    std::string message;
    std::vector<std::byte> buffer(buffer_size);
    for (;;) {
      auto chunk = connection.read(buffer);
      EXPECT_TRUE(chunk.has_value());
      if (!chunk) return message;
      message.append(reinterpret_cast<const char*>(buffer.data()), chunk->size);
      if (chunks) ++*chunks;
      if (!chunk->more_data) return message;
    }
  }

  testing::TemporaryPipeRoot pipe_root_{"test.v1"};
  const fs::path& root_ = pipe_root_.root();
  const PipeAddress& address_ = pipe_root_.address();
};

TEST_F(NamedPipeTest, MessagesArriveWholeOrInChunksMarkedMoreData) {
  auto server = serve();
  ASSERT_TRUE(server);
  std::string big(200000, 'x');
  std::thread client_thread([&] {
    auto client = connect_pipe(address_);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_TRUE((*client)->write_message(bytes_of(big)).has_value());
    ASSERT_TRUE((*client)->write_message({}).has_value());
    ASSERT_TRUE((*client)->write_message(bytes_of("short")).has_value());
    EXPECT_EQ(read_message(**client, 8192), "reply");
  });
  auto connection = server->accept();
  ASSERT_TRUE(connection.has_value());
  int chunks = 0;
  EXPECT_EQ(read_message(**connection, 65536, &chunks), big);
  EXPECT_EQ(chunks, 4);
  EXPECT_EQ(read_message(**connection, 65536), "");
  EXPECT_EQ(read_message(**connection, 2), "short");
  ASSERT_TRUE((*connection)->write_message(bytes_of("reply")).has_value());
  EXPECT_TRUE((*connection)->flush().has_value());
  client_thread.join();

  const ClientIdentity& peer = (*connection)->peer();
  EXPECT_EQ(peer.process_id, ::getpid());
  EXPECT_EQ(peer.user_id, ::geteuid());
}

TEST_F(NamedPipeTest, FolderAndSocketModesAndTheNameIsHeldForTheServersLife) {
  auto server = serve();
  ASSERT_TRUE(server);
  struct stat folder {
  }, socket{};
  ASSERT_EQ(::stat(address_.folder.c_str(), &folder), 0);
  ASSERT_EQ(::stat((address_.folder / address_.name).c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0666u);

  auto second = serve_pipe(address_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().os_error, EADDRINUSE);
  EXPECT_TRUE(fs::exists(address_.folder / address_.name)) << "the first server keeps its socket";

  server.reset();
  EXPECT_FALSE(fs::exists(address_.folder / address_.name));
  auto client = connect_pipe(address_);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().retryable);
}

// A claim holds the name before anything is served: a second claim or server
// fails, nothing is bound, and the claim then serves the name.
TEST_F(NamedPipeTest, AClaimHoldsTheNameBeforeServing) {
  auto claim = claim_pipe_name(address_);
  ASSERT_TRUE(claim.has_value()) << claim.error().text();
  EXPECT_FALSE(fs::exists(address_.folder / address_.name)) << "nothing is served yet";
  auto second = claim_pipe_name(address_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().os_error, EADDRINUSE);
  EXPECT_EQ(serve_pipe(address_).error().os_error, EADDRINUSE);

  auto server = serve_pipe(std::move(*claim));
  ASSERT_TRUE(server.has_value()) << server.error().text();
  EXPECT_TRUE(fs::exists(address_.folder / address_.name));
  EXPECT_EQ(claim_pipe_name(address_).error().os_error, EADDRINUSE);
  server->reset();
  EXPECT_TRUE(claim_pipe_name(address_).has_value()) << "the name is free again";
}

// Sockets left by a server that ended without its cleanup, under the pipe's
// name and under the name a server binds before it takes the pipe's.
TEST_F(NamedPipeTest, AStaleSocketIsReplaced) {
  fs::create_directories(address_.folder);
  for (const std::string& name : {address_.name, address_.name + ".new"}) {
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (address_.folder / name).string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
  }

  auto refused = connect_pipe(address_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().retryable);

  auto server = serve();
  ASSERT_TRUE(server);
  std::thread client_thread([&] {
    auto client = connect_pipe(address_);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    ASSERT_TRUE((*client)->write_message(bytes_of("hello")).has_value());
  });
  auto connection = server->accept();
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(read_message(**connection, 64), "hello");
  client_thread.join();
}

// A client that starts while the server does either finds no pipe yet or
// connects: never a name nobody listens on, which a client waiting for the
// name to appear would take for a server that went away.
TEST_F(NamedPipeTest, TheNameAppearsOnlyOnceItCanBeConnectedTo) {
  for (int round = 0; round < 200; ++round) {
    std::atomic<bool> trying{false}, served{false};
    int refusal = 0;
    std::thread client_thread([&] {
      for (;;) {
        const bool named = served.load();
        auto client = connect_pipe(address_);
        trying.store(true);
        if (client) return;
        if (client.error().os_error != ENOENT || named) {
          refusal = client.error().os_error;
          return;
        }
      }
    });
    while (!trying.load()) std::this_thread::yield();
    auto server = serve();
    served.store(true);
    client_thread.join();
    ASSERT_EQ(refusal, 0) << "round " << round << ": " << std::strerror(refusal);
  }
}

TEST_F(NamedPipeTest, CancelEndsABlockedRead) {
  Connected pair = connected();
  ASSERT_TRUE(pair.connection);

  // Nothing to read: the read waits until it is cancelled.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.connection->cancel();
  });
  std::byte buffer[16];
  auto read = pair.connection->read(buffer);
  canceller.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().os_error, ECANCELED);
}

// The flush does not wait for the client to read: what was written stays
// readable after the server has disconnected.
TEST_F(NamedPipeTest, AFlushedReplyOutlivesTheServersDisconnect) {
  Connected pair = connected();
  ASSERT_TRUE(pair.connection);
  const std::string reply(60000, 'r');
  ASSERT_TRUE(pair.connection->write_message(bytes_of(reply)).has_value());
  ASSERT_TRUE(pair.connection->flush().has_value()) << "no client read yet";
  pair.connection->disconnect();
  EXPECT_EQ(read_message(*pair.client, 8192), reply);
}

TEST_F(NamedPipeTest, AClientRefusesAServerThatDoesNotOwnThePipeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the pipe folder to another account";
  auto server = serve();
  ASSERT_TRUE(server);
  ASSERT_EQ(::chown(address_.folder.c_str(), 65534, 65534), 0);
  auto client = connect_pipe(address_);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().os_error, EPERM);
  EXPECT_EQ(client.error().text(), "pipe server is not the owner of the pipe folder");
}

TEST_F(NamedPipeTest, AServerRefusesAPipeFolderOfAnotherAccountOrALink) {
  fs::create_directories(address_.folder.parent_path());
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", address_.folder);
  auto linked = serve_pipe(address_);
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(linked.error().os_error == ELOOP || linked.error().os_error == ENOTDIR);
  fs::remove(address_.folder);

  if (::geteuid() != 0) return;
  fs::create_directories(address_.folder);
  ASSERT_EQ(::chown(address_.folder.c_str(), 65534, 65534), 0);
  auto foreign = serve_pipe(address_);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), "the pipe folder " + address_.folder.string() +
                                        " belongs to another account (uid 65534)");
}

// A server's stop goes through its own socket, not through the pipe's name:
// with the socket file removed, a wait for a client still ends, and a stop
// that came before the server was made ends its first wait. A stopped
// server refuses clients as one between two clients does.
TEST_F(NamedPipeTest, AStopEndsTheWaitForAClientWhateverBecameOfTheName) {
  const struct {
    const char* name;
    bool stop_before_serving;
  } cases[] = {{"stop while it waits", false}, {"stop before it serves", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PipeServerStop stop;
    if (c.stop_before_serving) stop.stop();
    auto server = serve_pipe(address_, &stop);
    ASSERT_TRUE(server.has_value()) << server.error().text();
    if (c.stop_before_serving) {
      auto client = connect_pipe(address_);
      ASSERT_FALSE(client.has_value());
      EXPECT_TRUE(client.error().retryable);
    }
    ASSERT_TRUE(fs::remove(address_.folder / address_.name));
    std::thread stopper;
    if (!c.stop_before_serving) {
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.stop();
      });
    }
    auto accepted = (*server)->accept();
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().os_error, ECANCELED);
    accepted = (*server)->accept();
    ASSERT_FALSE(accepted.has_value()) << "a stop is for good";
    EXPECT_EQ(accepted.error().os_error, ECANCELED);
    EXPECT_TRUE(stop.stopped());
  }
}

// The queue of clients a server has yet to accept holds 64, and any account
// can fill it. A client given time waits for room there, and connects once
// the server takes a client; one without time left (or none given) fails at
// once, busy, as one whose time runs out in the queue does.
TEST_F(NamedPipeTest, AClientWaitsForRoomInAFullQueueUntilItsDeadline) {
  using std::chrono::steady_clock;
  auto server = serve();
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<PipeConnection>> queued;
  for (;;) {
    auto client = connect_pipe(address_);
    if (!client) {
      EXPECT_EQ(client.error().os_error, EAGAIN);
      EXPECT_TRUE(client.error().retryable);
      break;
    }
    queued.push_back(std::move(*client));
    ASSERT_LT(queued.size(), 1000u) << "the queue never filled";
  }
  EXPECT_GT(queued.size(), 64u);
  for (auto left : {std::chrono::milliseconds(-1), std::chrono::milliseconds(20)}) {
    auto late = connect_pipe(address_, steady_clock::now() + left);
    ASSERT_FALSE(late.has_value()) << left.count() << " ms left";
    EXPECT_EQ(late.error().os_error, EAGAIN);
    EXPECT_TRUE(late.error().retryable);
  }

  auto waiting = std::async(std::launch::async, [&] {
    return connect_pipe(address_, steady_clock::now() + std::chrono::seconds(30));
  });
  // Nothing answers it while the queue stays full (one that does not wait
  // has failed by now).
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  auto first = server->accept();
  ASSERT_TRUE(first.has_value());
  auto connected = waiting.get();
  ASSERT_TRUE(connected.has_value()) << connected.error().text();
  // Its connection behaves as any other: what it writes arrives whole.
  ASSERT_TRUE((*connected)->write_message(bytes_of("late")).has_value());
  std::unique_ptr<PipeConnection> last;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    auto next = server->accept();
    ASSERT_TRUE(next.has_value());
    last = std::move(*next);
  }
  EXPECT_EQ(read_message(*last, 16), "late");
}

TEST(PipeAddress, WindowsPipeNamesMapUnderThePlatformRoot) {
  testing::ScopedVariable root("TESSARYN_PLATFORM_ROOT", "/machine");
  auto address = pipe_address("\\\\.\\pipe\\tessaryn-vpn-service.v3");
  ASSERT_TRUE(address.has_value()) << address.error();
  EXPECT_EQ(address->folder, fs::path("/machine/run/tessaryn/pipe"));
  EXPECT_EQ(address->name, "tessaryn-vpn-service.v3");
  for (std::string_view bad : {"tessaryn-vpn-service.v3", "\\\\.\\pipe\\", "\\\\.\\pipe\\a/b",
                               "\\\\.\\pipe\\..", "\\\\server\\pipe\\x"}) {
    EXPECT_FALSE(pipe_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tessaryn::platform
