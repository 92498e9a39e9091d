#pragma once

// The server side's reply: the service's pipe and the update pipe write
// theirs alike.

#include <string_view>

#include "base/result.h"
#include "platform/named_pipe.h"

namespace tessaryn::local_pipe {

// One message of the whole reply, then the flush; the error names the
// failed call and its code.
Result<void> write_pipe_reply(platform::PipeConnection& pipe, std::string_view reply);

}  // namespace tessaryn::local_pipe
