// The credential road over the service's pipe: the real service in a product
// tree signed with the test package signer, the test provider answering as
// the rollout admission server and the account server. Challenge, verify,
// begin enrollment, proof, finalize and key status, with openssl and python3
// checking what the service answers.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "account_server.h"
#include "admission_responses.h"
#include "crypto/base64.h"
#include "crypto/sha.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_text.h"
#include "service/named_pipe.h"
#include "service_requests.h"
#include "system_test_support.h"
#include "temporary_machine.h"
#include "test_files.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;
using testing::AccountServer;
using testing::Child;
using testing::environment_with;
using testing::read_log;

const std::string kAccount(43, 'a');
constexpr std::string_view kDevice = "desktop-1";
constexpr testing::ChallengeSecret kSecret = {
    0x5e, 0xc7, 0x3e, 0x7a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
    0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};

DateTime now() { return date_time_from_unix(std::time(nullptr)).value(); }

// A tool's standard output, or a failed test when it does not exit 0.
std::string run_tool(std::vector<std::string> argv, std::string input = {}) {
  Child child(std::move(argv), environment_with({}), std::move(input));
  EXPECT_EQ(child.wait(), 0) << fmt::format("{}", fmt::join(child.err(), "\n"));
  return fmt::format("{}", fmt::join(child.out(), "\n"));
}

class CredentialRoadSystem : public ::testing::Test, protected testing::ServiceRequests {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    GTEST_SKIP()
        << "the build does not carry the test trust anchors (cmake/test-trust-anchors.cmake)";
#endif
    for (const char* tool : {"/usr/bin/openssl", "/usr/bin/python3"}) {
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    root_ = fs::canonical(machine_.root());
    fs::permissions(root_, fs::perms(0755));
    auto product = testing::install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(kServicePipeSocketName)};
    log_ = root_ / "var/lib/Tessaryn/logs/vpn-service.log";
  }

  void start() {
    supervisor_ = std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR,
                                 (product_ / "service/tessaryn-vpn-service.exe").string(),
                                 "--windows-service"},
        environment_with({fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string())}));
    ASSERT_TRUE(supervisor_->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(read_log(log_), "\n"));
  }
  void TearDown() override {
    if (!supervisor_) return;
    supervisor_->signal(SIGINT);
    EXPECT_EQ(supervisor_->wait(), 0);
  }

  // The newest slot document.
  JsonValue slot() const {
    JsonValue newest;
    std::uint64_t sequence = 0;
    for (const char* name : {"slot-a.json", "slot-b.json"}) {
      auto document = json::parse_strict_json(
          testing::read_file(root_ / "var/lib/Tessaryn/state/protected-journal" / name));
      if (!document) continue;
      const std::uint64_t at =
          document->find("journal_record")->find("sequence")->as_number().as_u64();
      if (at >= sequence) {
        sequence = at;
        newest = std::move(*document);
      }
    }
    return newest;
  }
  std::uint64_t sequence() const {
    return slot().find("journal_record")->find("sequence")->as_number().as_u64();
  }
  std::size_t key_files() const {
    std::size_t count = 0;
    const fs::path folder = root_ / "var/lib/tessaryn-ksp";
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_regular_file();
    return count;
  }

  // An admitted enrollment: its handoff id.
  std::string admit(testing::AdmissionResponses& responses, std::uint64_t authority_revision) {
    JsonValue challenge_payload = testing::parse(R"({"requested_kind":"enrollment"})");
    challenge_payload.as_object().insert_or_assign("device_id", JsonValue(kDevice));
    challenge_payload.as_object().insert_or_assign("expected_account_id_hash", JsonValue(kAccount));
    const JsonValue challenge = json::clone_json_value(
        *data("rollout_admission_challenge", challenge_payload).find("challenge"));
    JsonValue verify = JsonValue(json::JsonObject{});
    verify.as_object().insert_or_assign(
        "response", responses.answer(challenge, {.account_id_hash = kAccount,
                                                 .authority_revision = authority_revision}));
    verify.as_object().insert_or_assign("expected_account_id_hash", JsonValue(kAccount));
    const JsonValue result = data("rollout_admission_verify", verify);
    return std::string(
        result.find("verification")->find("enrollment_handoff")->find("handoff_id")->as_string());
  }
  JsonValue begin_payload(std::string_view handoff, std::string_view device = kDevice) {
    JsonValue payload(json::JsonObject{});
    payload.as_object().insert_or_assign("device_id", JsonValue(device));
    payload.as_object().insert_or_assign("enrollment_handoff_id", JsonValue(handoff));
    return payload;
  }
  JsonValue signed_payload(const testing::ProviderAdmissionSigner& signer, std::string_view member,
                           const JsonValue& payload) {
    JsonValue request(json::JsonObject{});
    request.as_object().insert_or_assign("profile_keyset", signer.profile_keyset());
    request.as_object().insert_or_assign(member, signer.provider.sign_object(payload, 0));
    return request;
  }

  testing::TemporaryMachine machine_;
  fs::path root_;
  fs::path product_;
  fs::path log_;
  std::unique_ptr<Child> supervisor_;
};

TEST_F(CredentialRoadSystem, FromAdmissionToAnActiveKey) {
  start();
  testing::ProviderAdmissionSigner signer(testing::timestamp_at(now()));
  testing::AdmissionResponses responses(signer);
  // A handoff presented with another device is gone, and nothing is made.
  const std::string wrong_device = admit(responses, 7);
  std::uint64_t sequence = this->sequence();
  const std::size_t files = key_files();
  EXPECT_EQ(code("credential_key_begin_enrollment", begin_payload(wrong_device, "desktop-2")),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(code("credential_key_begin_enrollment", begin_payload(wrong_device)),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(this->sequence(), sequence);
  EXPECT_EQ(key_files(), files);

  // Begin on a newer admission: the pending key, two commits, one key file.
  const std::string handoff = admit(responses, 8);
  sequence = this->sequence();
  const JsonValue pending = data("credential_key_begin_enrollment", begin_payload(handoff));
  EXPECT_EQ(pending.find("kind")->as_string(), "credential_key_pending");
  EXPECT_EQ(pending.find("state")->as_string(), "pending_owner_approval");
  const std::string_view handle = pending.find("pending_key_handle")->as_string();
  EXPECT_TRUE(handle.starts_with("pkh_") && handle.size() == 26) << handle;
  EXPECT_EQ(this->sequence(), sequence + 2);
  EXPECT_EQ(key_files(), files + 1);
  const auto der = crypto::decode_base64url(pending.find("public_key")->as_string()).value();
  EXPECT_EQ(pending.find("public_key_sha256")->as_string(), crypto::sha256_base64url(der));
  const fs::path public_key = root_ / "public-key.der";
  testing::write_file(public_key, std::string(der.begin(), der.end()));
  EXPECT_NE(run_tool({"/usr/bin/openssl", "pkey", "-pubin", "-inform", "DER", "-text", "-noout",
                      "-in", public_key.string()})
                .find("Public-Key: (3072 bit)"),
            std::string::npos);
  const JsonValue status = data("credential_key_status", JsonValue(json::JsonObject{}));
  EXPECT_EQ(*status.find("pending_key"), pending);

  // The same handoff again: refused, nothing committed.
  sequence = this->sequence();
  EXPECT_EQ(code("credential_key_begin_enrollment", begin_payload(handoff)), "IPC_INVALID_COMMAND");
  EXPECT_EQ(this->sequence(), sequence);
  EXPECT_EQ(key_files(), files + 1);

  // Proof: the secret encrypted by openssl to the answered key.
  const testing::Registration registration = AccountServer::approve(pending);
  JsonValue challenge = AccountServer::challenge_payload(registration, now(), kSecret);
  const fs::path secret = root_ / "secret.bin";
  const fs::path ciphertext = root_ / "secret.oaep";
  testing::write_file(secret, std::string(kSecret.begin(), kSecret.end()));
  run_tool({"/usr/bin/openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey",
            public_key.string(), "-in", secret.string(), "-out", ciphertext.string(), "-pkeyopt",
            "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
            "rsa_mgf1_md:sha256"});
  const std::string openssl_ciphertext = testing::read_file(ciphertext);
  challenge.as_object().insert_or_assign(
      "encrypted_secret", JsonValue(crypto::encode_base64url(std::span(
                              reinterpret_cast<const std::uint8_t*>(openssl_ciphertext.data()),
                              openssl_ciphertext.size()))));
  const JsonValue proof_request = signed_payload(signer, "challenge", challenge);
  const JsonValue proof = data("credential_key_complete_proof", proof_request);
  EXPECT_EQ(proof.find("kind")->as_string(), "credential_key_proof");
  const std::string context = json::canonical_json(*challenge.find("proof_context")).value();
  const std::string python_mac =
      run_tool({"/usr/bin/python3", "-c",
                "import base64,hashlib,hmac,sys\n"
                "key=bytes.fromhex(sys.argv[1])\n"
                "mac=hmac.new(key,sys.stdin.buffer.read(),hashlib.sha256).digest()\n"
                "print(base64.urlsafe_b64encode(mac).decode().rstrip('='))",
                fmt::format("{:02x}", fmt::join(kSecret, ""))},
               context);
  EXPECT_EQ(proof.find("proof")->as_string(), python_mac);

  // The same challenge again: the same proof, nothing committed, the proof
  // time kept.
  sequence = this->sequence();
  const auto proved_at = [&] {
    const JsonValue newest = slot();
    for (const json::JsonMember& entry :
         newest.find("journal_record")->find("key_records")->as_object()) {
      if (const JsonValue* at = entry.value.find("proof_generated_at")) {
        return std::string(at->as_string());
      }
    }
    return std::string();
  };
  const std::string first_proof_time = proved_at();
  EXPECT_FALSE(first_proof_time.empty());
  EXPECT_EQ(data("credential_key_complete_proof", proof_request), proof);
  EXPECT_EQ(this->sequence(), sequence);
  EXPECT_EQ(proved_at(), first_proof_time);

  // Finalize: the key active, the installation bound with the receipt's digest.
  const JsonValue receipt_payload = AccountServer::register_receipt_payload(challenge, now());
  const JsonValue finalize_request = signed_payload(signer, "receipt", receipt_payload);
  const JsonValue finalized = data("credential_key_finalize", finalize_request);
  EXPECT_EQ(finalized.find("kind")->as_string(), "credential_key_operation");
  EXPECT_EQ(finalized.find("operation")->as_string(), "finalize");
  EXPECT_EQ(this->sequence(), sequence + 1);
  const std::string receipt_digest =
      crypto::sha256_base64url(json::canonical_json(*finalize_request.find("receipt")).value());
  bool bound = false;
  const JsonValue newest = slot();
  for (const json::JsonMember& entry :
       newest.find("journal_record")->find("installation_records")->as_object()) {
    if (entry.value.find("state")->as_string() != "current_bound") continue;
    bound = true;
    EXPECT_EQ(entry.value.find("installation_lineage_digest")->as_string(), receipt_digest);
  }
  EXPECT_TRUE(bound);
  EXPECT_EQ(data("credential_key_finalize", finalize_request), finalized);
  EXPECT_EQ(this->sequence(), sequence + 1);

  const JsonValue active = data("credential_key_status", JsonValue(json::JsonObject{}));
  EXPECT_EQ(active.find("inventory_state")->as_string(), "active_only");
  EXPECT_EQ(*active.find("active_key")->find("public_key"), *pending.find("public_key"));

  // The device this road bound has a managed target scope: its authority is
  // absent; another device's scope is refused.
  const auto scope = [&](std::string_view device) {
    JsonValue value(json::JsonObject{});
    value.as_object().insert_or_assign("account_device_binding_id",
                                       JsonValue(registration.account_device_binding_id));
    value.as_object().insert_or_assign("device_id", JsonValue(device));
    value.as_object().insert_or_assign("installation_id", JsonValue(registration.installation_id));
    JsonValue payload(json::JsonObject{});
    payload.as_object().insert_or_assign("scope", std::move(value));
    return payload;
  };
  const JsonValue authority = data("managed_target_authority_status", scope(kDevice));
  EXPECT_EQ(authority.find("kind")->as_string(), "managed_target_authority_status");
  EXPECT_EQ(authority.find("status")->find("authority_state")->as_string(), "absent");
  EXPECT_EQ(code("managed_target_authority_status", scope("device-2")),
            "MANAGED_BUNDLE_LINK_INVALID");
}

}  // namespace
}  // namespace tessaryn::service
