#pragma once

// The installed service on a machine root the test prepared: the product tree
// with the doubles, started under the supervisor, and one request at a time
// over the real pipe.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "local_pipe/pipe_client.h"
#include "platform/named_pipe.h"
#include "service/named_pipe.h"
#include "system_test_support.h"

namespace tessaryn::testing {

class InstalledService {
 public:
  ~InstalledService() { stop(); }

  // Installs the product on the root, which other accounts may enter.
  void lay_out(const std::filesystem::path& root) {
    root_ = root;
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(service::kServicePipeSocketName)};
    auto product = install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
  }

  void start() {
    service_ = std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR,
                                 (product_ / "service/tessaryn-vpn-service.exe").string(),
                                 "--windows-service"},
        environment_with({fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string())}));
    ASSERT_TRUE(service_->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(service_->err(), "\n"));
    ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  }
  void stop() {
    if (!service_) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0);
    service_.reset();
  }

  // The whole reply, or a text saying why there is none.
  json::JsonValue reply(std::string_view command, std::string_view payload) {
    auto pipe = local_pipe::open_local_service_pipe(pipe_);
    if (!pipe) return json::JsonValue(std::string_view("no pipe: " + pipe.error()));
    const std::string request = fmt::format(
        R"({{"schema_version":3,"message_type":"request","request_id":"r-1","command":"{}","payload":{}}})",
        command, payload);
    if (!(*pipe)->write_message(bytes_of(request))) return json::JsonValue("write failed");
    auto reply = local_pipe::read_pipe_response_text(**pipe, local_pipe::kMaxReplyBytes, "test");
    if (!reply) return json::JsonValue(std::string_view("no reply: " + reply.error()));
    return json::parse_strict_json(*reply).value();
  }

  // The reply's `data`, or its error code.
  json::JsonValue answer(std::string_view command, std::string_view payload) {
    json::JsonValue value = reply(command, payload);
    if (!value.is_object()) return value;
    if (const json::JsonValue* data = value.find("data")) return json::clone_json_value(*data);
    return json::clone_json_value(*value.find("error")->find("code"));
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path product_;
  platform::PipeAddress pipe_;
  std::unique_ptr<Child> service_;
};

}  // namespace tessaryn::testing
