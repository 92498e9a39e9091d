#pragma once

// Requests to the installed service over its pipe, one connection each, for
// the system tests that walk a road of commands: the whole reply, its data
// (a failed test when the service refused), or its error code.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/named_pipe.h"
#include "service/named_pipe.h"
#include "system_test_support.h"

namespace tessaryn::testing {

class ServiceRequests {
 protected:
  json::JsonValue command(std::string_view name, const json::JsonValue& payload) {
    return json::parse_strict_json(reply_text(name, payload, fmt::format("r-{}", ++requests_)))
        .value();
  }
  // The reply as the service wrote it.
  std::string reply_text(std::string_view name, const json::JsonValue& payload,
                         std::string_view request_id) {
    // The pipe is served from the first accept turn after RUNNING, which a
    // sanitizer build on a loaded machine reached after more than the
    // client's usual 3 s: the wait only guards that it comes.
    auto pipe = service::open_local_service_pipe(
        pipe_, service::PipeTimings{.open_deadline = std::chrono::seconds(60)});
    EXPECT_TRUE(pipe.has_value()) << pipe.error();
    if (!pipe) return "null";
    const std::string text = fmt::format(
        R"({{"schema_version":3,"message_type":"request","request_id":"{}","command":"{}","payload":{}}})",
        request_id, name, json::to_compact_json(payload));
    EXPECT_TRUE((*pipe)->write_message(bytes_of(text)));
    auto reply = service::read_pipe_response_text(**pipe, service::kMaxReplyBytes, "test");
    EXPECT_TRUE(reply.has_value());
    return reply.value_or("null");
  }
  json::JsonValue data(std::string_view name, const json::JsonValue& payload) {
    const json::JsonValue reply = command(name, payload);
    const json::JsonValue* ok = reply.find("ok");
    EXPECT_TRUE(ok != nullptr && *ok == json::JsonValue(true))
        << name << ": " << json::to_compact_json(reply);
    const json::JsonValue* found = reply.find("data");
    return found != nullptr ? json::clone_json_value(*found) : json::JsonValue();
  }
  std::string code(std::string_view name, const json::JsonValue& payload) {
    const json::JsonValue reply = command(name, payload);
    const json::JsonValue* error = reply.find("error");
    return error != nullptr ? std::string(error->find("code")->as_string()) : "ok";
  }

  platform::PipeAddress pipe_;
  int requests_ = 0;
};

}  // namespace tessaryn::testing
