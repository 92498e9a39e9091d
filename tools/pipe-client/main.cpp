// pipe_client FOLDER NAME: sends standard input as one message to the pipe
// and prints the reply. Used to talk to the service as another account.

#include <iostream>
#include <iterator>
#include <string>

#include "service/named_pipe.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string request{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  tessaryn::platform::PipeAddress address{argv[1], argv[2]};
  auto pipe = tessaryn::service::open_local_service_pipe(address);
  if (!pipe) {
    std::cerr << pipe.error() << '\n';
    return 1;
  }
  if (!(*pipe)->write_message(std::as_bytes(std::span(request.data(), request.size())))) return 1;
  auto reply = tessaryn::service::read_pipe_response_text(**pipe, 1 << 20, "test");
  if (!reply) {
    std::cerr << reply.error() << '\n';
    return 1;
  }
  std::cout << *reply << '\n';
  return 0;
}
