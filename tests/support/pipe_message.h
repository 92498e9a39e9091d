#pragma once

// What a test's pipe server reads: one whole message, however many chunks
// it arrives in.

#include <string>
#include <vector>

#include "platform/named_pipe.h"

namespace tessaryn::testing {

// The message's bytes; what arrived before a failed read when the
// connection broke off.
inline std::string read_pipe_message(platform::PipeConnection& connection) {
  std::string message;
  std::vector<std::byte> buffer(65536);
  for (;;) {
    auto chunk = connection.read(buffer);
    if (!chunk) break;
    message.append(reinterpret_cast<const char*>(buffer.data()), chunk->size);
    if (!chunk->more_data) break;
  }
  return message;
}

}  // namespace tessaryn::testing
