// credential_key_status over the real pipe: the installed service on a fresh
// machine root and on roots whose journal and key store the device journal
// fixture brought to a pending and a bound key.

#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/sha.h"
#include "device_journal.h"
#include "json/reader.h"
#include "json/writer.h"
#include "local_pipe/pipe_client.h"
#include "platform/named_pipe.h"
#include "service/named_pipe.h"
#include "system_test_support.h"

namespace tessaryn::credentials {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using testing::Child;
using testing::DeviceJournal;
using Stage = DeviceJournal::Stage;

// Asks the installed service for its credential key over the pipe and checks the answer at each
// stage of a key's life: absent, pending, bound and replaced. The fixture prepares one root per
// test, either untouched or filled by a device journal, installs the product there and runs the
// service under a supervisor. The journal and the service take turns on the root: start() closes
// the journal, and a test must stop the service and reopen the journal before advancing it. Each
// status() call opens its own pipe connection, so it works only between start() and stop().
constexpr std::string_view kOtherHash = "OOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOOO";

class CredentialKeyStatus : public ::testing::Test {
 protected:
  // A root that only the service itself has touched.
  void fresh_root() {
    fresh_ = std::make_unique<testing::TemporaryMachine>();
    fresh_->install_icacls();
    lay_out(fresh_->root());
  }
  // A root whose journal and key store the device journal brings to `stage`.
  DeviceJournal& device_root(Stage stage) {
    // The journal is still open when this returns, so a test can read from the device before
    // start() closes it.
    device_ = std::make_unique<DeviceJournal>();
    device_->advance_to(stage);
    lay_out(device_->machine().root());
    return *device_;
  }
  void lay_out(const fs::path& root) {
    root_ = root;
    fs::permissions(root_, fs::perms(0755));
    // The client side of the pipe is derived from the same root that start() hands to the service
    // in TESSARYN_PLATFORM_ROOT, so the two meet at one socket.
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(service::kServicePipeSocketName)};
    install();
  }
  void TearDown() override { stop(); }

  // The path goes into a member instead of being returned, because ASSERT_TRUE can only be used in
  // a function returning void.
  void install() {
    auto product = testing::install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
  }

  // The installed service on the root, once the device journal let go of it.
  void start() {
    if (device_) device_->close();
    // Waiting for the RUNNING line keeps a test from sending requests to a service that is still
    // starting. On failure the child's error lines become the message.
    service_ = std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR,
                                 (product_ / "service/tessaryn-vpn-service.exe").string(),
                                 "--windows-service"},
        testing::environment_with({fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string())}));
    ASSERT_TRUE(service_->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(service_->err(), "\n"));
  }
  // An exit code other than 0 after SIGTERM fails the test. The reset makes a second call do
  // nothing, so TearDown can follow a test that has already stopped the service.
  void stop() {
    if (!service_) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0);
    service_.reset();
  }

  // The reply's `data`, or its error code.
  JsonValue status(std::string_view payload = "{}") {
    // Transport failures come back as string values, so a comparison with an expected answer fails
    // and prints the reason.
    auto pipe = local_pipe::open_local_service_pipe(pipe_);
    if (!pipe) return JsonValue(std::string_view("no pipe: " + pipe.error()));
    const std::string request = fmt::format(
        R"({{"schema_version":3,"message_type":"request","request_id":"k-1","command":"credential_key_status","payload":{}}})",
        payload);
    if (!(*pipe)->write_message(testing::bytes_of(request))) return JsonValue("write failed");
    auto reply = local_pipe::read_pipe_response_text(**pipe, local_pipe::kMaxReplyBytes, "test");
    if (!reply) return JsonValue(std::string_view("no reply: " + reply.error()));
    JsonValue value = json::parse_strict_json(*reply).value();
    // The found member lives inside the local `value`, so a clone is returned rather than a
    // pointer into it.
    if (const JsonValue* data = value.find("data")) return json::clone_json_value(*data);
    return json::clone_json_value(*value.find("error")->find("code"));
  }

  // `current_installation_id` of the slot file with the higher sequence.
  static std::string newest_installation_id() {
    std::string id;
    std::uint64_t newest = 0;
    for (const std::string_view name : {"slot-a.json", "slot-b.json"}) {
      auto slot = json::parse_strict_json(DeviceJournal::read_slot(name));
      if (!slot) continue;
      const JsonValue& record = *slot->find("journal_record");
      const std::uint64_t sequence = record.find("sequence")->as_number().as_u64();
      // The empty check lets the first readable slot count even at sequence 0. With sequences 6 in
      // slot-a and 7 in slot-b, the id comes from slot-b; on a tie slot-a stays. Slots that do not
      // parse are skipped, and if neither parses the result is empty.
      if (id.empty() || sequence > newest) {
        newest = sequence;
        id = std::string(record.find("current_installation_id")->as_string());
      }
    }
    return id;
  }

  // Members are destroyed in reverse order, so the service child goes before the journal and the
  // machine root it runs on.
  std::unique_ptr<testing::TemporaryMachine> fresh_;
  std::unique_ptr<DeviceJournal> device_;
  fs::path root_;
  fs::path product_;
  platform::PipeAddress pipe_;
  std::unique_ptr<Child> service_;
};

TEST_F(CredentialKeyStatus, AFreshRootAnswersAbsentForItsCurrentInstallation) {
  fresh_root();
  start();
  // The expected text is built after start(), since on a fresh root it is the service that writes
  // the slots this id is read from. The same text is used again after the restart, so an
  // installation id that changed across it would fail.
  const std::string absent = fmt::format(
      R"({{"installation_id":"{}","inventory_state":"absent","kind":"credential_key_inventory"}})",
      newest_installation_id());
  EXPECT_EQ(json::to_compact_json(status()), absent);
  // With no key there is no account to mismatch, so naming a hash still gives the absent answer.
  EXPECT_EQ(json::to_compact_json(
                status(fmt::format(R"({{"expected_account_id_hash":"{}"}})", kOtherHash))),
            absent);
  stop();
  start();
  EXPECT_EQ(json::to_compact_json(status()), absent);
}

// One device walked on one root, the service restarted between stages.
TEST_F(CredentialKeyStatus, APendingKeyThenABoundKeyThenAKeyReplacedUnderItsName) {
  DeviceJournal& device = device_root(Stage::kPendingKey);
  const std::string installation = device.installation();
  start();
  const JsonValue pending_answer = status();
  EXPECT_EQ(*pending_answer.find("inventory_state"), JsonValue("pending_only"))
      << json::to_compact_json(pending_answer);
  // This points into `pending_answer` and is read again after the key is bound, so that value has
  // to stay alive until then.
  const JsonValue* pending = pending_answer.find("pending_key");
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(*pending->find("kind"), JsonValue("credential_key_pending"));
  EXPECT_EQ(*pending->find("state"), JsonValue("pending_owner_approval"));
  EXPECT_EQ(*pending->find("installation_id"), JsonValue(installation));
  EXPECT_EQ(*pending->find("enrollment_capability"),
            DeviceJournal::enrollment_capability(installation));
  stop();

  device.reopen();
  device.advance_to(Stage::kBound);
  start();
  const JsonValue answer =
      status(fmt::format(R"({{"expected_account_id_hash":"{}"}})", DeviceJournal::kAccountHash));
  ASSERT_EQ(*answer.find("inventory_state"), JsonValue("active_only"))
      << json::to_compact_json(answer);
  const JsonValue& active = *answer.find("active_key");
  // Binding keeps the key pair: the active public key must equal the one reported while it was
  // pending.
  EXPECT_EQ(*active.find("public_key"), *pending->find("public_key"));
  const auto der = crypto::decode_base64url(active.find("public_key")->as_string());
  ASSERT_TRUE(der.has_value());
  // The digest covers the decoded DER bytes, not the base64url text.
  EXPECT_EQ(crypto::sha256_base64url(*der), active.find("public_key_sha256")->as_string());
  const fs::path der_file = root_ / "public_key.der";
  std::ofstream(der_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(der->data()), static_cast<std::streamsize>(der->size()));
  // OpenSSL parses the key independently of the project's own code and confirms that it is a
  // public key of 3072 bits.
  Child openssl({"/usr/bin/openssl", "pkey", "-pubin", "-inform", "DER", "-text", "-noout", "-in",
                 der_file.string()},
                testing::environment_with({}));
  EXPECT_EQ(openssl.wait(), 0);
  const auto lines = openssl.out();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Public-Key: (3072 bit)");

  // Once a key is bound, a different account hash is an error, so status() returns the code
  // instead of data.
  EXPECT_EQ(status(fmt::format(R"({{"expected_account_id_hash":"{}"}})", kOtherHash)),
            JsonValue("CREDENTIAL_ACCOUNT_BINDING_MISMATCH"));

  // Another RSA-3072 key under the same name, behind the running service.
  ASSERT_TRUE(device.keys().delete_credential_key(DeviceJournal::kProviderKeyName).has_value());
  // A key still exists under the expected name, so its presence alone cannot reveal the swap.
  device.create_key(DeviceJournal::kProviderKeyName);
  // Both slots are captured before the request, so the last comparison shows that the failed
  // status call wrote nothing to either.
  const std::string slots =
      DeviceJournal::read_slot("slot-a.json") + DeviceJournal::read_slot("slot-b.json");
  EXPECT_EQ(status(), JsonValue("PROTECTED_STATE_UNAVAILABLE"));
  EXPECT_EQ(DeviceJournal::read_slot("slot-a.json") + DeviceJournal::read_slot("slot-b.json"),
            slots);
}

}  // namespace
}  // namespace tessaryn::credentials
