// libFuzzer target for what any local process can send down the service's
// pipe: every input, read as one IPC v3 request, must give exactly one
// compact reply that is strict JSON of the reply shape and fits the pipe's
// reply limit, without a crash, a leak or undefined behaviour. The runtime,
// renderer, network context and protected state are the tests' in-memory
// stand-ins, fresh for each input, so connect and backend commands run their
// handlers all the way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fake_connection_runtime.h"
#include "fake_seams.h"
#include "json/reader.h"
#include "service/protocol_v3.h"
#include "service/replies.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::service;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_reply(std::string_view text) {
  check(text.size() <= kMaxReplyBytes);
  auto reply = json::parse_strict_json(text);
  check(reply.has_value() && reply->is_object());
  const json::JsonValue* version = reply->find("schema_version");
  check(version != nullptr && version->is_number() && version->as_number().as_u64() == 3);
  const json::JsonValue* type = reply->find("message_type");
  check(type != nullptr && type->is_string() && type->as_string() == "response");
  const json::JsonValue* ok = reply->find("ok");
  check(ok != nullptr && ok->is_bool());
  check((reply->find("error") != nullptr) != ok->as_bool());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  testing::FakeConnectionRuntime runtime;
  ServiceContext context(runtime, std::make_unique<testing::FakeConnectionState>());
  context.renderer = std::make_unique<testing::FakeRenderer>();
  context.network_context = std::make_unique<testing::FakeNetworkContextProvider>();
  context.backend = std::make_unique<testing::FakeProtectedStateBackend>();
  IpcRequestDispatcher dispatcher(context, "0.5.40");

  auto reply = dispatcher.handle(request, CallerVerdict::kAccepted);
  check(reply.has_value());
  check_reply(*reply);
  // A refused caller hears the same shape, whatever it sent.
  auto refused = dispatcher.handle(request, CallerVerdict::kNotInteractive);
  check(refused.has_value());
  check_reply(*refused);
  return 0;
}
