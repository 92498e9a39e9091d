// A loopback TCP relay that holds every byte for a fixed time in each
// direction, standing in for a long network path (no netem in a container):
//   caskline_delay_relay LISTEN_PORT TARGET_PORT DELAY_MS
// Prints "ready" once listening. Each accepted connection gets its own
// connection to 127.0.0.1:TARGET_PORT and one reader and one writer thread
// per direction; what the reader takes waits in memory until it is due, so
// the path holds as much as a real one of that delay would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;  // empty: end of stream
};

struct Direction {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Chunk> queue;
};

void carry(int from, int to, Clock::duration delay) {
  auto direction = std::make_shared<Direction>();
  std::thread writer([direction, to] {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(direction->mutex);
        direction->ready.wait(lock, [&] { return !direction->queue.empty(); });
        chunk = std::move(direction->queue.front());
        direction->queue.pop_front();
      }
      std::this_thread::sleep_until(chunk.due);
      if (chunk.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      std::size_t done = 0;
      while (done < chunk.bytes.size()) {
        const ssize_t n = ::send(to, chunk.bytes.data() + done, chunk.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
  });
  std::vector<char> buffer(1 << 18);
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    Chunk chunk{Clock::now() + delay, {}};
    if (n > 0) chunk.bytes.assign(buffer.begin(), buffer.begin() + n);
    {
      std::lock_guard lock(direction->mutex);
      direction->queue.push_back(std::move(chunk));
    }
    direction->ready.notify_one();
    if (n <= 0) break;
  }
  writer.join();
}

int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT TARGET_PORT DELAY_MS\n", argv[0]);
    return 2;
  }
  const auto listen_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto target_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
  const int listener = listen_on(listen_port);
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread([client, target_port, delay] {
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(target_port);
      if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread up([&] { carry(client, server, delay); });
        carry(server, client, delay);
        up.join();
      }
      ::close(server);
      ::close(client);
    }).detach();
  }
}
