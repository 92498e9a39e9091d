// The credential road over the service's pipe: the real service in a product
// tree signed with the test package signer, the test provider answering as
// the rollout admission server and the account server. Challenge, verify,
// begin enrollment, proof, finalize and key status, with openssl and python3
// checking what the service answers.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "account_server.h"
#include "admission_responses.h"
#include "child_process.h"
#include "crypto/base64.h"
#include "crypto/sha.h"
#include "json/canonical.h"
#include "json/reader.h"
#include "json/writer.h"
#include "json_text.h"
#include "profile_provider.h"
#include "reset_receipts.h"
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
    ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  }
  void TearDown() override { stop(); }
  // The service under the supervisor, or 0.
  pid_t service_pid() const {
    const std::vector<pid_t> service = testing::ChildProcess::children_of(supervisor_->pid());
    return service.size() == 1 ? service.front() : 0;
  }
  // kill -9 of the service under the supervisor, which then ends.
  void kill_service(pid_t service = 0) {
    if (service == 0) service = service_pid();
    ASSERT_GT(service, 0);
    ::kill(service, SIGKILL);
    EXPECT_EQ(supervisor_->wait(), 128 + SIGKILL);
    supervisor_.reset();
  }
  void stop() {
    if (!supervisor_) return;
    supervisor_->signal(SIGINT);
    EXPECT_EQ(supervisor_->wait(), 0);
    supervisor_.reset();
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

  // An enrollment through the requests, from admission to an active key on
  // the current installation; a replacement installation keeps its lineage.
  struct Enrollment {
    testing::Registration registration;
    std::string receipt_digest;
  };
  Enrollment enroll(const testing::ProviderAdmissionSigner& signer,
                    testing::AdmissionResponses& responses, std::uint64_t authority_revision,
                    std::string_view lineage = {}) {
    const std::string handoff = admit(responses, authority_revision);
    const JsonValue pending = data("credential_key_begin_enrollment", begin_payload(handoff));
    Enrollment enrollment;
    enrollment.registration = lineage.empty() ? AccountServer::approve(pending)
                                              : testing::approve_in_lineage(pending, lineage);
    const JsonValue challenge =
        AccountServer::challenge_payload(enrollment.registration, now(), kSecret);
    data("credential_key_complete_proof", signed_payload(signer, "challenge", challenge));
    const JsonValue request = signed_payload(
        signer, "receipt", AccountServer::register_receipt_payload(challenge, now()));
    data("credential_key_finalize", request);
    enrollment.receipt_digest =
        crypto::sha256_base64url(json::canonical_json(*request.find("receipt")).value());
    return enrollment;
  }

  static JsonValue readiness_request() {
    JsonValue payload = testing::parse(R"({"reset_readiness": true})");
    payload.as_object().insert_or_assign("expected_account_id_hash", JsonValue(kAccount));
    return payload;
  }
  static JsonValue reset_request(const JsonValue& receipt) {
    JsonValue payload(json::JsonObject{});
    payload.as_object().insert_or_assign("receipt", json::clone_json_value(receipt));
    return payload;
  }
  const JsonValue* installation_record(const JsonValue& slot, std::string_view id) const {
    for (const json::JsonMember& entry :
         slot.find("journal_record")->find("installation_records")->as_object()) {
      if (entry.value.find("installation_id")->as_string() == id) return &entry.value;
    }
    return nullptr;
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

  // A second admitted enrollment while the key waits: the refresh attaches
  // its newer capability to the same key in one commit; its handoff, spent,
  // is refused the second time, and a handoff presented with a key handle
  // that is one character off refreshes nothing.
  const auto refresh_payload = [&](std::string_view refresh_handoff, std::string_view key) {
    JsonValue payload = begin_payload(refresh_handoff);
    payload.as_object().insert_or_assign("pending_key_handle", JsonValue(key));
    return payload;
  };
  const std::string refresh_handoff = admit(responses, 9);
  sequence = this->sequence();
  const JsonValue refreshed = data("credential_key_refresh_enrollment_capability",
                                   refresh_payload(refresh_handoff, handle));
  EXPECT_EQ(this->sequence(), sequence + 1);
  EXPECT_EQ(refreshed.find("kind")->as_string(), "credential_key_pending");
  EXPECT_EQ(refreshed.find("state")->as_string(), "pending_owner_approval");
  EXPECT_EQ(refreshed.find("pending_key_handle")->as_string(), handle);
  for (const std::string_view same : {"public_key", "public_key_sha256", "installation_id"}) {
    EXPECT_EQ(*refreshed.find(same), *pending.find(same)) << same;
  }
  EXPECT_NE(*refreshed.find("enrollment_capability"), *pending.find("enrollment_capability"));
  EXPECT_EQ(key_files(), files + 1);
  EXPECT_EQ(*data("credential_key_status", JsonValue(json::JsonObject{})).find("pending_key"),
            refreshed);
  sequence = this->sequence();
  EXPECT_EQ(code("credential_key_refresh_enrollment_capability",
                 refresh_payload(refresh_handoff, handle)),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(this->sequence(), sequence);
  std::string wrong_handle(handle);
  wrong_handle.back() = wrong_handle.back() == 'A' ? 'B' : 'A';
  const std::string wrong_handle_handoff = admit(responses, 10);
  const std::uint64_t admitted = this->sequence();
  EXPECT_EQ(code("credential_key_refresh_enrollment_capability",
                 refresh_payload(wrong_handle_handoff, wrong_handle)),
            "PROTECTED_JOURNAL_CONFLICT");
  EXPECT_EQ(code("credential_key_refresh_enrollment_capability",
                 refresh_payload(wrong_handle_handoff, handle)),
            "IPC_INVALID_COMMAND");
  EXPECT_EQ(this->sequence(), admitted);
  EXPECT_EQ(*data("credential_key_status", JsonValue(json::JsonObject{})).find("pending_key"),
            refreshed);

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

  // Reset readiness: the journal record as it stands, named by the newest
  // slot's sequence and the digest python3 computes of its canonical form.
  const JsonValue ready = data("credential_key_status", readiness_request());
  EXPECT_EQ(ready.find("kind")->as_string(), "credential_installation_reset_readiness");
  EXPECT_EQ(ready.find("key_state")->as_string(), "active");
  EXPECT_EQ(*ready.find("journal_sequence"), JsonValue::from_u64(this->sequence()));
  const std::string python_digest =
      run_tool({"/usr/bin/python3", "-c",
                "import base64,hashlib,json,os,sys\n"
                "slots=[]\n"
                "for name in ('slot-a.json','slot-b.json'):\n"
                "  try: slots.append(json.load(open(os.path.join(sys.argv[1],name))))\n"
                "  except (OSError,ValueError): pass\n"
                "record=max(slots,key=lambda s:s['journal_record']['sequence'])['journal_record']\n"
                "text=json.dumps(record,sort_keys=True,separators=(',',':'),ensure_ascii=False)\n"
                "digest=hashlib.sha256(text.encode()).digest()\n"
                "print(base64.urlsafe_b64encode(digest).decode().rstrip('='))",
                (root_ / "var/lib/Tessaryn/state/protected-journal").string()});
  EXPECT_EQ(ready.find("source_digest")->as_string(), python_digest);
  EXPECT_EQ(reply_text("credential_key_status", readiness_request(), "same"),
            reply_text("credential_key_status", readiness_request(), "same"));

  // The provider's receipt for the bound installation: epoch 1, whose
  // lineage digest is its register receipt's digest.
  const testing::ResetInstallation first = testing::reset_installation_of(ready, 1, receipt_digest);
  const JsonValue first_payload = testing::reset_receipt_payload(first, now());
  const JsonValue first_reset = reset_request(signer.provider.sign_object(first_payload, 0));
  const std::string first_digest =
      crypto::sha256_base64url(json::canonical_json(*first_reset.find("receipt")).value());

  // While an engine runs, neither readiness nor the reset is answered.
  if (testing::has_default_route()) {
    const fs::path engine_pid = root_ / "engine.pid";
    JsonValue connect = testing::parse(
        R"({"origin":"user_local","transport":"naive","profile":{"host":"proxy.example",)"
        R"("port":443,"username":"user","password":"user secret"},"local_policy":{}})");
    connect.as_object().find("profile")->as_object().insert_or_assign(
        "renderer_double_engine_pid_file", JsonValue(engine_pid.string()));
    const JsonValue connected = data("connect_user_local", connect);
    EXPECT_EQ(connected.find("state")->as_string(), "connected");
    sequence = this->sequence();
    EXPECT_EQ(code("credential_key_status", readiness_request()),
              "CREDENTIAL_INSTALLATION_RESET_NOT_READY");
    EXPECT_EQ(code("credential_installation_reset", first_reset),
              "CREDENTIAL_INSTALLATION_RESET_NOT_READY");
    EXPECT_EQ(this->sequence(), sequence);
    data("disconnect", JsonValue(json::JsonObject{}));
  }

  // Receipts the reset refuses: nothing changes.
  const auto refused = [&](std::function<void(JsonValue&)> edit, int schema_version = 1,
                           std::int64_t issued = 0) {
    JsonValue payload =
        testing::reset_receipt_payload(first, testing::shifted(now(), issued), schema_version);
    if (edit) edit(payload);
    return code("credential_installation_reset",
                reset_request(signer.provider.sign_object(payload, 0)));
  };
  sequence = this->sequence();
  const std::size_t bound_files = key_files();
  EXPECT_EQ(refused([](JsonValue& p) {
              p.as_object().insert_or_assign("replacement_installation_epoch",
                                             JsonValue::from_u64(1));
            }),
            "CREDENTIAL_RECEIPT_INVALID");
  EXPECT_EQ(refused([](JsonValue& p) {
              p.as_object().insert_or_assign("delivery_mode", JsonValue("envelope_enforced"));
            }),
            "CREDENTIAL_RECEIPT_INVALID");
  EXPECT_EQ(refused(nullptr, 2, 2), "CREDENTIAL_RECEIPT_EXPIRED");
  EXPECT_EQ(refused(nullptr, 1, -301), "CREDENTIAL_RECEIPT_EXPIRED");
  EXPECT_EQ(this->sequence(), sequence);
  EXPECT_EQ(key_files(), bound_files);

  // The reset: the key file gone, two commits, the replacement current.
  const JsonValue reset = data("credential_installation_reset", first_reset);
  const std::string replacement(reset.find("replacement_installation_id")->as_string());
  JsonValue expected = testing::parse(R"({"kind": "credential_key_operation",
      "operation": "reset_installation", "state": "deleted"})");
  for (const std::string_view name : {"account_device_binding_id", "device_id", "installation_id",
                                      "installation_lineage_id", "key_id"}) {
    expected.as_object().insert_or_assign(name, json::clone_json_value(*first_payload.find(name)));
  }
  expected.as_object().insert_or_assign("replacement_installation_id", JsonValue(replacement));
  EXPECT_EQ(reset, expected);
  EXPECT_TRUE(replacement.starts_with("ins_") && replacement.size() == 26) << replacement;
  EXPECT_EQ(key_files(), bound_files - 1);
  EXPECT_EQ(this->sequence(), sequence + 2);
  const JsonValue absent = data("credential_key_status", JsonValue(json::JsonObject{}));
  EXPECT_EQ(absent.find("inventory_state")->as_string(), "absent");
  EXPECT_EQ(absent.find("installation_id")->as_string(), replacement);
  EXPECT_EQ(data("credential_installation_reset", first_reset), reset);
  EXPECT_EQ(this->sequence(), sequence + 2);

  // A second enrollment on the replacement, in the same lineage: the
  // register receipt's digest is kept apart from the lineage digest.
  const Enrollment second = enroll(signer, responses, 11, registration.installation_lineage_id);
  EXPECT_EQ(second.registration.installation_id, replacement);
  const std::string lineage_digest =
      testing::reset_lineage_digest(first, replacement, first_payload, first_digest);
  {
    const JsonValue newest = slot();
    const JsonValue* current = installation_record(newest, replacement);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->find("state")->as_string(), "current_bound");
    EXPECT_EQ(current->find("registration_receipt_digest")->as_string(), second.receipt_digest);
    EXPECT_EQ(current->find("installation_lineage_digest")->as_string(), lineage_digest);
  }
  EXPECT_EQ(data("credential_installation_reset", first_reset), reset);

  // A second reset, schema version 2, of epoch 2: the first retired record goes.
  const JsonValue ready_again = data("credential_key_status", readiness_request());
  const testing::ResetInstallation again =
      testing::reset_installation_of(ready_again, 2, lineage_digest);
  const JsonValue second_reset = reset_request(
      signer.provider.sign_object(testing::reset_receipt_payload(again, now(), 2), 0));
  const JsonValue reset_again = data("credential_installation_reset", second_reset);
  EXPECT_EQ(reset_again.find("installation_id")->as_string(), replacement);
  const std::string third(reset_again.find("replacement_installation_id")->as_string());
  const JsonValue after_second = slot();
  EXPECT_EQ(installation_record(after_second, registration.installation_id), nullptr);
  ASSERT_NE(installation_record(after_second, replacement), nullptr);
  EXPECT_EQ(installation_record(after_second, replacement)->find("state")->as_string(), "retired");
  EXPECT_EQ(*installation_record(after_second, third)->find("installation_epoch"),
            JsonValue::from_u64(3));
  EXPECT_EQ(key_files(), bound_files - 1);
}

}  // namespace
}  // namespace tessaryn::service

namespace tessaryn::service {
namespace {

// Where a reset killed by kill -9 stopped, read from the newest slot file
// before anything restarts (a restarted service finishes a half-done reset
// on opening its journal): the key still active (before the first commit),
// marked delete_pending (between the two commits), or gone with its
// installation replaced (after the second).
enum class ResetStop { kBeforeFirstCommit, kBetweenCommits, kAfterSecondCommit };

ResetStop reset_stop(const JsonValue& slot) {
  const auto& keys = slot.find("journal_record")->find("key_records")->as_object();
  if (keys.empty()) return ResetStop::kAfterSecondCommit;
  return keys.begin()->value.find("state")->as_string() == "delete_pending"
             ? ResetStop::kBetweenCommits
             : ResetStop::kBeforeFirstCommit;
}

// When the slot file holding each sequence was written, on the real-time
// clock.
std::map<std::uint64_t, std::chrono::system_clock::time_point> slot_writes(const fs::path& folder) {
  std::map<std::uint64_t, std::chrono::system_clock::time_point> writes;
  for (const char* name : {"slot-a.json", "slot-b.json"}) {
    auto document = json::parse_strict_json(testing::read_file(folder / name));
    struct stat st {};
    if (!document || ::stat((folder / name).c_str(), &st) != 0) continue;
    writes[document->find("journal_record")->find("sequence")->as_number().as_u64()] =
        std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  return writes;
}

// Sees a commit land: each slot file is renamed into the journal's folder.
class SlotRenames {
 public:
  explicit SlotRenames(const fs::path& folder) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SlotRenames() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlotRenames(const SlotRenames&) = delete;
  SlotRenames& operator=(const SlotRenames&) = delete;

  // Whether a commit landed within a minute.
  bool wait() const {
    pollfd ready{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&ready, 1, 60'000) != 1) return false;
    alignas(inotify_event) char events[4096];
    return ::read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

// kill -9 of the service in the middle of a reset request, most rounds
// aimed at the window between its two commits: just after the first is seen
// to land, within the first half of the time an undisturbed reset leaves
// until the second. Every fourth round falls anywhere in the request, as a
// crash would. Every restart starts and finds, the journal reconciled on
// opening, either the bound installation with its key or the replacement
// without one; the same receipt then ends in the reset.
//
// On a loaded machine the window can be far shorter than the undisturbed
// run measured, or the test sees the first commit late: an aimed kill that
// lands after the second commit halves the aim, and aimed rounds go on until
// enough landed between the commits, within a cap.
TEST_F(CredentialRoadSystem, AResetKilledBetweenItsCommitsEndsInTheReset) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Kills prove durability, which the release variant's 20 rounds show; here
  // a few rounds look at the restarted service's memory (a round takes about
  // 4 s).
  constexpr int kRounds = 8;
#else
  constexpr int kRounds = 20;
#endif
  constexpr int kRoundsAtMost = kRounds * 2;
  const auto aimed = [](int round) { return round >= kRounds || round % 4 != 3; };
  // The rounds that must have stopped between the commits for the test to
  // show anything: half of the first rounds' aimed ones.
  constexpr int kBetweenAtLeast = kRounds * 3 / 4 / 2;
  start();
  testing::ProviderAdmissionSigner signer(testing::timestamp_at(now()));
  testing::AdmissionResponses responses(signer);
  const Enrollment bound = enroll(signer, responses, 7);
  const JsonValue ready = data("credential_key_status", readiness_request());
  const std::string old_installation = bound.registration.installation_id;
  const JsonValue request = reset_request(signer.provider.sign_object(
      testing::reset_receipt_payload(testing::reset_installation_of(ready, 1, bound.receipt_digest),
                                     now(), 2),
      0));
  const std::string text = fmt::format(
      R"({{"schema_version":3,"message_type":"request","request_id":"crash","command":"credential_installation_reset","payload":{}}})",
      json::to_compact_json(request));
  stop();
  const std::size_t bound_files = key_files();
  const fs::path journal_folder = root_ / "var/lib/Tessaryn/state/protected-journal";
  const std::uint64_t bound_sequence = sequence();

  // The protected state of the bound device, put back before each round.
  const std::vector<fs::path> folders = {root_ / "var/lib/Tessaryn/state",
                                         root_ / "var/lib/tessaryn-ksp"};
  const fs::path saved = root_ / "saved";
  fs::create_directories(saved);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    fs::copy(folders[i], saved / std::to_string(i), fs::copy_options::recursive);
  }

  // Where the two commits of an undisturbed reset fall on this machine now,
  // after the request is sent.
  start();
  const auto sent = std::chrono::system_clock::now();
  data("credential_installation_reset", request);
  kill_service();
  const auto writes = slot_writes(journal_folder);
  ASSERT_TRUE(writes.contains(bound_sequence + 1) && writes.contains(bound_sequence + 2));
  const auto since_sent = [&](std::uint64_t at) {
    return std::chrono::duration_cast<std::chrono::microseconds>(writes.at(at) - sent).count();
  };
  const std::int64_t first_commit_us = since_sent(bound_sequence + 1);
  const std::int64_t second_commit_us = since_sent(bound_sequence + 2);
  RecordProperty("first_commit_us", static_cast<int>(first_commit_us));
  RecordProperty("second_commit_us", static_cast<int>(second_commit_us));
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::int64_t> anywhere_us(
      0, std::max<std::int64_t>(second_commit_us, 0));
  std::int64_t aim_us = std::max<std::int64_t>((second_commit_us - first_commit_us) / 2, 0);

  int stopped[3] = {0, 0, 0};
  for (int round = 0;
       round < kRounds || (round < kRoundsAtMost && stopped[1] < kBetweenAtLeast); ++round) {
    const std::int64_t delay_us =
        aimed(round) ? std::uniform_int_distribution<std::int64_t>(0, aim_us)(random)
                     : anywhere_us(random);
    SCOPED_TRACE(fmt::format("round {}, seed {}, kill {} us after {}", round, seed, delay_us,
                             aimed(round) ? "the first commit" : "the request"));
    for (std::size_t i = 0; i < folders.size(); ++i) {
      fs::remove_all(folders[i]);
      fs::copy(saved / std::to_string(i), folders[i], fs::copy_options::recursive);
    }
    start();
    // Looked up before the wait: nothing but the aimed delay stands between
    // the commit seen and the kill.
    const pid_t service = service_pid();
    ASSERT_GT(service, 0);
    {
      const SlotRenames commits(journal_folder);
      // Only guards that the restarted service serves: generous on a loaded machine.
      auto pipe =
          open_local_service_pipe(pipe_, PipeTimings{.open_deadline = std::chrono::seconds(60)});
      ASSERT_TRUE(pipe.has_value()) << pipe.error();
      ASSERT_TRUE((*pipe)->write_message(testing::bytes_of(text)));
      if (aimed(round)) {
        ASSERT_TRUE(commits.wait());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      kill_service(service);
    }
    const ResetStop stop = reset_stop(slot());
    ++stopped[static_cast<int>(stop)];
    if (aimed(round) && stop == ResetStop::kAfterSecondCommit) aim_us = delay_us / 2;

    start();
    const JsonValue record = json::clone_json_value(*slot().find("journal_record"));
    const auto& keys = record.find("key_records")->as_object();
    const std::string current(record.find("current_installation_id")->as_string());
    if (keys.empty()) {
      EXPECT_NE(current, old_installation);
      EXPECT_EQ(key_files(), bound_files - 1);
    } else {
      // Only a reset that had not yet committed is found undone.
      EXPECT_EQ(stop, ResetStop::kBeforeFirstCommit);
      ASSERT_EQ(keys.size(), 1u);
      EXPECT_EQ(keys.begin()->value.find("state")->as_string(), "active");
      EXPECT_EQ(current, old_installation);
      EXPECT_EQ(key_files(), bound_files);
    }

    const JsonValue answer = data("credential_installation_reset", request);
    ASSERT_NE(answer.find("state"), nullptr) << "no reset answer";
    EXPECT_EQ(answer.find("state")->as_string(), "deleted");
    EXPECT_EQ(answer.find("installation_id")->as_string(), old_installation);
    if (keys.empty()) {
      EXPECT_EQ(answer.find("replacement_installation_id")->as_string(), current);
    }
    EXPECT_EQ(key_files(), bound_files - 1);
    const JsonValue status = data("credential_key_status", JsonValue(json::JsonObject{}));
    EXPECT_EQ(status.find("inventory_state")->as_string(), "absent");
    EXPECT_EQ(*status.find("installation_id"), *answer.find("replacement_installation_id"));
    // What this round leaves is put back: no orderly stop to wait for.
    kill_service();
  }
  RecordProperty("stopped_before_first_commit", stopped[0]);
  RecordProperty("stopped_between_commits", stopped[1]);
  RecordProperty("stopped_after_second_commit", stopped[2]);
  EXPECT_GE(stopped[1], kBetweenAtLeast) << fmt::format(
      "{} rounds stopped before the first commit, {} between, {} after the second "
      "(commits {} us and {} us after an undisturbed request; last aim {} us; seed {})",
      stopped[0], stopped[1], stopped[2], first_commit_us, second_commit_us, aim_us, seed);
}

}  // namespace
}  // namespace tessaryn::service
