// The managed target road over the service's pipe: the real service in a
// product tree signed with the test package signer, built with the test
// anchors, with the renderer and engine doubles; the device bound through the
// enrollment road, then bundles, receipts and envelopes minted by the test
// provider at the test's clock and sealed to the key the service answered.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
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
#include "service/named_pipe.h"
#include "service_requests.h"
#include "system_test_support.h"
#include "target_provider.h"
#include "temporary_machine.h"
#include "test_credential_key.h"
#include "test_files.h"

namespace tessaryn::service {
namespace {

namespace fs = std::filesystem;
using json::JsonObject;
using json::JsonValue;
using testing::AccountServer;
using testing::BundleMode;
using testing::Child;
using testing::environment_with;
using testing::read_log;

// Forty-three characters is the length of a SHA-256 in unpadded base64url (256 bits at six bits a
// character). bind() puts this one value into the challenge request, the signed answer and the
// verify request, so the three agree.
const std::string kAccount(43, 'a');
constexpr std::string_view kDevice = "desktop-1";
constexpr std::string_view kLocalPolicy =
    R"({"dns":{"source":"profile","route":"vpn","upstreams":[]},"split":{"enabled":false,)"
    R"("mode":"disallow","domains":[],"applications":[]},"lan_bypass":false})";

DateTime now() { return date_time_from_unix(std::time(nullptr)).value(); }

// The elements of an initializer list are const and cannot be moved out, so each value is cloned
// into the new object. A name given twice keeps its last value.
JsonValue object(std::initializer_list<std::pair<std::string_view, JsonValue>> members) {
  JsonObject built;
  for (const auto& [name, value] : members)
    built.insert_or_assign(name, json::clone_json_value(value));
  return JsonValue(std::move(built));
}
JsonValue text(std::string_view value) { return JsonValue(value); }

// SetUp() lays out the product tree but starts nothing. A test calls start() and then bind(),
// which fills signer_, ids_ and public_key_; the payload and bundle helpers read those, so they
// work only after it.
class ManagedTargetRoadSystem : public ::testing::Test, protected testing::ServiceRequests {
 protected:
  void SetUp() override {
#ifndef TESSARYN_TEST_ANCHORS
    // A skip returns from SetUp() and keeps the test body from running, but TearDown() still runs,
    // with supervisor_ null.
    GTEST_SKIP()
        << "the build does not carry the test trust anchors (cmake/test-trust-anchors.cmake)";
#endif
    root_ = fs::canonical(machine_.root());
    fs::permissions(root_, fs::perms(0755));
    auto product = testing::install_product(root_);
    ASSERT_TRUE(product.has_value()) << product.error();
    product_ = *product;
    // The socket folder lies under root_, the same folder that start() hands the service as its
    // platform root. If the two differed, the requests would look for the socket where the service
    // does not make it.
    pipe_ = {root_ / "run/tessaryn/pipe", std::string(kServicePipeSocketName)};
    log_ = root_ / "var/lib/Tessaryn/logs/vpn-service.log";
    sing_box_copy_ = root_ / "sing-box-copy.json";
  }

  // Starts the service under the supervisor, and again after a kill: the state under root_ stays,
  // so a second start finds what the first one stored. An ASSERT here returns from start() alone,
  // so the caller has to look for failures itself.
  void start() {
    supervisor_ = std::make_unique<Child>(
        std::vector<std::string>{TESSARYN_SUPERVISOR,
                                 (product_ / "service/tessaryn-vpn-service.exe").string(),
                                 "--windows-service"},
        environment_with({fmt::format("TESSARYN_PLATFORM_ROOT={}", root_.string()),
                          "TESSARYN_ENGINE_DOUBLE_COPY_CONFIG=" + sing_box_copy_.string()}));
    // Two waits, because the reported state and the socket are separate signs: requests can go out
    // only once the socket is there as well. A failed start prints the service log.
    ASSERT_TRUE(supervisor_->wait_for("X_TESSARYN_STATE=RUNNING"))
        << fmt::format("{}", fmt::join(read_log(log_), "\n"));
    ASSERT_TRUE(testing::wait_for_socket(pipe_.folder / pipe_.name));
  }
  // A null supervisor means that the test was skipped before start(), so there is nothing to stop.
  // Otherwise an interrupt has to end the supervisor with exit code 0, which makes a clean stop
  // part of the test.
  void TearDown() override {
    if (!supervisor_) return;
    supervisor_->signal(SIGINT);
    EXPECT_EQ(supervisor_->wait(), 0);
  }

  // The enrollment road to an active key: admission, begin, proof, finalize.
  void bind() {
    signer_ = std::make_unique<testing::ProviderAdmissionSigner>(testing::timestamp_at(now()));
    testing::AdmissionResponses responses(*signer_);
    // The challenge is cloned out of the answer so that it stands on its own; responses.answer()
    // below has to answer this very challenge.
    const JsonValue challenge = json::clone_json_value(
        *data("rollout_admission_challenge", object({{"requested_kind", text("enrollment")},
                                                     {"device_id", text(kDevice)},
                                                     {"expected_account_id_hash", text(kAccount)}}))
             .find("challenge"));
    const JsonValue verified =
        data("rollout_admission_verify",
             object({{"response", responses.answer(challenge, {.account_id_hash = kAccount,
                                                               .authority_revision = 7})},
                     {"expected_account_id_hash", text(kAccount)}}));
    // The handoff id ties the two halves together: the verified admission gives it out, and the
    // begin of the enrollment hands it back.
    const std::string handoff(
        verified.find("verification")->find("enrollment_handoff")->find("handoff_id")->as_string());
    const JsonValue pending =
        data("credential_key_begin_enrollment",
             object({{"device_id", text(kDevice)}, {"enrollment_handoff_id", text(handoff)}}));
    const testing::Registration registration = AccountServer::approve(pending);
    const testing::ChallengeSecret secret = {1, 2, 3};
    // The proof payload serves twice: signed as the challenge the service answers, and as the
    // source of the registration receipt, so both speak of the same registration.
    const JsonValue proof = AccountServer::challenge_payload(registration, now(), secret);
    data("credential_key_complete_proof",
         object({{"profile_keyset", signer_->profile_keyset()},
                 {"challenge", signer_->provider.sign_object(proof, 0)}}));
    data("credential_key_finalize",
         object({{"profile_keyset", signer_->profile_keyset()},
                 {"receipt", signer_->provider.sign_object(
                                 AccountServer::register_receipt_payload(proof, now()), 0)}}));
    // The ids are taken from the registration, so the bundles, receipts and envelopes minted later
    // name the binding made here. The account subject is not set here and keeps the default of its
    // type.
    ids_.account_device_binding_id = registration.account_device_binding_id;
    ids_.installation_lineage_id = registration.installation_lineage_id;
    ids_.device_id = std::string(kDevice);
    ids_.installation_id = registration.installation_id;
    ids_.key_id = registration.key_id;
    public_key_ = registration.public_key;
  }

  JsonValue scope() const {
    return object({{"account_device_binding_id", text(ids_.account_device_binding_id)},
                   {"device_id", text(ids_.device_id)},
                   {"installation_id", text(ids_.installation_id)}});
  }
  JsonValue status() {
    return json::clone_json_value(
        *data("managed_target_authority_status", object({{"scope", scope()}})).find("status"));
  }
  // Asks the service on each call. online() and rollback() put the answer into the payload as they
  // build it, so a payload built before a change of authority keeps the older digest.
  std::string digest() { return std::string(status().find("authority_digest")->as_string()); }
  std::uint64_t sequence() { return status().find("journal_sequence")->as_number().as_u64(); }

  // The default issue time is worked out anew at each call, not once for the fixture.
  JsonValue envelope(std::span<const std::uint8_t> key, DateTime issued_at = now()) {
    testing::EnvelopeSpec spec;
    spec.issued_at = issued_at;
    return provider_.envelope(ids_, key, spec);
  }
  // The device keeps the floor of the last envelope it took and refuses
  // another of other contents issued in the same second as a conflict (the
  // issue times are whole seconds): each bundle's envelope is issued in a
  // second of its own, else a quick run refuses its second prepare.
  testing::BundleSpec bundle_spec(BundleMode mode, std::uint64_t revision) {
    // With a last envelope at second 100, a call at 100.3 sleeps in steps of 20 ms until the clock
    // reads 101. The first call compares with 0 and does not wait.
    std::time_t second = std::time(nullptr);
    for (; second <= last_envelope_second_; second = std::time(nullptr))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last_envelope_second_ = second;
    testing::BundleSpec spec;
    spec.mode = mode;
    spec.server_time = now();
    spec.bundle_revision = revision;
    // A one-digit revision gives 22 characters after the prefix, as many as the transition id set
    // in the test has; revision 10 would give 23.
    spec.bundle_id = fmt::format("bnd_BundleBundleBundleBun{}", revision);
    spec.profile_keyset = signer_->profile_keyset();
    spec.envelope = envelope(public_key_, date_time_from_unix(second).value());
    return spec;
  }
  // The issue time is overwritten whatever the caller's spec holds, so a spec varies only the
  // other fields. Two calls can differ by their second; a test that needs the same bytes twice has
  // to keep the string.
  std::string response(const JsonValue& bundle, testing::ResponseSpec spec = {}) {
    spec.issued_at = now();
    return testing::canonical_text(provider_.online_response(ids_, bundle, spec));
  }
  JsonValue online(std::string_view operation, std::string_view response_jcs,
                   bool with_subject = true) {
    // The request side is always the default request. A response minted from a default spec
    // matches it, and a response with another nonce does not.
    const testing::FreshnessRequest request;
    JsonValue payload = object({
        {"accept_kind", text("online_response")},
        {"operation", text(operation)},
        {"scope", scope()},
        {"expected_source_authority_digest", text(digest())},
        {"request_context",
         object({{"request_id", text(request.request_id)},
                 {"request_nonce", text(request.request_nonce)},
                 {"request_authority_digest", text(request.request_authority_digest)}})},
        {"response_jcs", text(response_jcs)},
    });
    if (with_subject)
      payload.as_object().insert_or_assign("credential_target_account_subject",
                                           text(ids_.account_subject));
    return payload;
  }
  // Needs no online response: the signed receipt and the keyset take its place. The digest is read
  // while the payload is built.
  JsonValue rollback(const JsonValue& receipt_payload) {
    return object({{"accept_kind", text("rollback")},
                   {"scope", scope()},
                   {"credential_target_account_subject", text(ids_.account_subject)},
                   {"expected_source_authority_digest", text(digest())},
                   {"profile_keyset", signer_->profile_keyset()},
                   {"rollback_receipt", provider_.receipt(receipt_payload)}});
  }
  JsonValue accepted(const JsonValue& payload) {
    return json::clone_json_value(*data("managed_target_bundle_accept", payload).find("result"));
  }
  // The digest is a parameter, not read from the service, so that a test can pass a stale one.
  // Inside this body the name hides the digest() method.
  JsonValue connect_payload(std::string digest) {
    return object({{"scope", scope()},
                   {"expected_source_authority_digest", text(digest)},
                   {"profile_id", text(testing::TestTargetProvider::profile_id(0))},
                   {"local_policy", json::parse_strict_json(kLocalPolicy).value()}});
  }

  // The stored containers: file name and bytes.
  std::map<std::string, std::string> materials() const {
    std::map<std::string, std::string> found;
    const fs::path folder = root_ / "var/lib/Tessaryn/state/target-material";
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder))
      found.emplace(entry.path().filename().string(), testing::read_file(entry.path()));
    return found;
  }

  // Declared before supervisor_, so it is destroyed after it: members go in reverse order.
  testing::TemporaryMachine machine_;
  fs::path root_;
  fs::path product_;
  fs::path log_;
  fs::path sing_box_copy_;
  std::unique_ptr<Child> supervisor_;
  std::unique_ptr<testing::ProviderAdmissionSigner> signer_;
  testing::TestTargetProvider provider_;
  testing::TargetScopeIds ids_;
  std::vector<std::uint8_t> public_key_;
  std::time_t last_envelope_second_ = 0;
};

TEST_F(ManagedTargetRoadSystem, PrepareConnectRollbackEnforceAndRestart) {
  // Checked before start(), so a skipped run leaves no service to stop.
  if (!testing::has_default_route())
    GTEST_SKIP() << "this machine has no default route to read a network context from";
  start();
  bind();
  // A fatal failure in start() or bind() returns only from that helper; this line ends the test
  // before it goes on with a half-bound device.
  ASSERT_FALSE(HasFailure());

  // Refusals first: each leaves the status and the container folder as they were.
  const JsonValue before = status();
  // Kept beyond the prepare: the rollback receipt below names this spec's transition and bundle.
  const testing::BundleSpec spec = bundle_spec(BundleMode::kPrepared, 1);
  const JsonValue prepared_bundle = provider_.bundle(ids_, spec);
  const std::string prepare = response(prepared_bundle);
  testing::ResponseSpec other_nonce;
  other_nonce.request.request_nonce = std::string(43, 'M');
  // managed_access stays true beside the inactive state, so a check of that flag alone would let
  // this bundle through.
  testing::BundleSpec inactive = spec;
  inactive.subscription =
      object({{"state", text("inactive")}, {"managed_access", JsonValue(true)}});
  // The ids are the enrolled device's own; only the key the envelope is sealed to differs, so the
  // refusal has to come from opening it.
  testing::BundleSpec foreign_key = spec;
  foreign_key.envelope = envelope(testing::TestCredentialKey::public_key());
  // All six payloads are built, each with the digest of that moment, before the first is sent.
  // That holds only because a refusal changes nothing; otherwise the later rows would carry an
  // outdated digest.
  const std::pair<JsonValue, std::string> refusals[] = {
      // The pipe's payload reader refuses a response_jcs that is not
      // canonical and the operations no request may name.
      {online("prepared", " " + prepare), "IPC_INVALID_COMMAND"},
      {online("prepared", response(prepared_bundle, other_nonce)), "MANAGED_FRESHNESS_CONFLICT"},
      {online("prepared", response(provider_.bundle(ids_, inactive))), "SUBSCRIPTION_INACTIVE"},
      {online("prepared", response(provider_.bundle(ids_, foreign_key))),
       "CREDENTIAL_TARGET_DECRYPT_FAILED"},
      {online("idempotent", prepare), "IPC_INVALID_COMMAND"},
      {online("prepared", prepare, false), "IPC_INVALID_COMMAND"},
  };
  for (const auto& [payload, expected] : refusals) {
    EXPECT_EQ(code("managed_target_bundle_accept", payload), expected);
    EXPECT_EQ(status(), before) << expected;
    EXPECT_TRUE(materials().empty()) << expected;
  }

  // Prepare: one container, named by the digest of its canonical bytes.
  const JsonValue first = accepted(online("prepared", prepare));
  EXPECT_EQ(first.find("operation")->as_string(), "prepared");
  EXPECT_EQ(first.find("authority_state")->as_string(), "prepared");
  auto stored = materials();
  ASSERT_EQ(stored.size(), 1u);
  // Both names refer into stored, which is filled again after the enforce, so they must not be
  // used past that point.
  const auto& [name, bytes] = *stored.begin();
  EXPECT_EQ(name, crypto::sha256_base64url(bytes) + ".json");
  EXPECT_EQ(json::canonical_json(json::parse_strict_json(bytes).value()).value(), bytes);
  // The same response bytes in a new payload, which carries the digest of the prepared state.
  // Nothing is written: source and target digest are equal and the journal sequence stays.
  const JsonValue again = accepted(online("prepared", prepare));
  EXPECT_EQ(again.find("operation")->as_string(), "idempotent");
  EXPECT_EQ(*again.find("source_authority_digest"), *again.find("target_authority_digest"));
  EXPECT_EQ(*again.find("journal_sequence"), *first.find("journal_sequence"));
  EXPECT_EQ(materials(), stored);

  // Connect: the renderer double gets the material's credentials, the engine double runs.
  std::string current = digest();
  std::string stale = current;
  // Changes the first character only, to one that surely differs: "Ax" becomes "Bx" and "Qx"
  // becomes "Ax". The length stays the same, so the digest is wrong but still well formed.
  stale[0] = stale[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(code("connect_managed_target", connect_payload(stale)),
            "MANAGED_TARGET_SOURCE_AUTHORITY_MISMATCH");
  // Nothing has connected yet, so a copy here could only come from the refused request.
  EXPECT_FALSE(fs::exists(sing_box_copy_));
  const JsonValue connected = data("connect_managed_target", connect_payload(current));
  EXPECT_EQ(connected.find("kind")->as_string(), "managed_target_connection");
  EXPECT_EQ(*connected.find("status"), status());
  EXPECT_EQ(data("status", JsonValue(JsonObject{})).find("state")->as_string(), "connected");
  const std::string config = testing::read_file(sing_box_copy_);
  EXPECT_NE(config.find("managed-user"), std::string::npos);
  // This also gives the log check at the end its meaning: it shows that the string searched for
  // there is the password really in use.
  EXPECT_NE(config.find("managed-password"), std::string::npos);

  // Rollback: refused while connected, then for a commit label, then done.
  const JsonValue rollback_receipt = provider_.rollback_receipt_payload(
      ids_, spec.transition_id, spec.bundle_id,
      testing::payload_digest_text(testing::signed_payload(prepared_bundle)), now());
  // The same receipt is accepted after the disconnect, so the connection alone is what refuses it
  // here.
  EXPECT_EQ(code("managed_target_bundle_accept", rollback(rollback_receipt)),
            "MANAGED_ROLLBACK_REQUIRES_IDLE");
  data("disconnect", JsonValue(JsonObject{}));
  // Only the schema is changed, and rollback() signs the receipt after that, so the label and not
  // the signature is at fault.
  JsonValue commit_label = json::clone_json_value(rollback_receipt);
  commit_label.as_object().insert_or_assign("schema",
                                            text("tessaryn.managed-delivery-commit-receipt"));
  const JsonValue prepared_status = status();
  EXPECT_EQ(code("managed_target_bundle_accept", rollback(commit_label)),
            "MANAGED_DELIVERY_TRANSITION_INVALID");
  EXPECT_EQ(status(), prepared_status);
  // Kept for the replay, which sends the digest from before the rollback. The service still
  // answers rolled_back, with the current digest as both source and target and with the same
  // journal sequence.
  const JsonValue rollback_request = rollback(rollback_receipt);
  const JsonValue rolled = accepted(rollback_request);
  EXPECT_EQ(rolled.find("operation")->as_string(), "rolled_back");
  EXPECT_EQ(rolled.find("authority_state")->as_string(), "rolled_back");
  EXPECT_TRUE(materials().empty());
  const JsonValue replay = accepted(rollback_request);
  EXPECT_EQ(replay.find("operation")->as_string(), "rolled_back");
  EXPECT_EQ(*replay.find("source_authority_digest"), text(digest()));
  EXPECT_EQ(*replay.find("target_authority_digest"), text(digest()));
  EXPECT_EQ(*replay.find("journal_sequence"), *rolled.find("journal_sequence"));

  // Prepare again, then enforce.
  testing::BundleSpec second = bundle_spec(BundleMode::kPrepared, 2);
  second.transition_id = "trs_TransitionTransitionT1";
  const JsonValue second_bundle = provider_.bundle(ids_, second);
  EXPECT_EQ(accepted(online("prepared", response(second_bundle))).find("operation")->as_string(),
            "prepared");
  testing::BundleSpec enforce = bundle_spec(BundleMode::kEnforced, 3);
  // Replaces the envelope bundle_spec() has just minted: the enforcing bundle carries the staged
  // one's envelope, transition, bundle id and payload digest, which tie it to the second prepare.
  enforce.envelope = json::clone_json_value(second.envelope);
  enforce.transition_id = second.transition_id;
  enforce.staged_bundle_id = second.bundle_id;
  enforce.staged_bundle_payload_digest =
      testing::payload_digest_text(testing::signed_payload(second_bundle));
  const JsonValue enforced =
      accepted(online("enforced", response(provider_.bundle(ids_, enforce))));
  EXPECT_EQ(enforced.find("operation")->as_string(), "enforced");
  EXPECT_EQ(enforced.find("authority_state")->as_string(), "enforced");

  // Killed right after the answer: the restarted service has it all.
  const JsonValue enforced_status = status();
  stored = materials();
  const auto service = testing::ChildProcess::children_of(supervisor_->pid());
  // Exactly one child, so the kill hits the service and not the supervisor, and the index below is
  // in range.
  ASSERT_EQ(service.size(), 1u);
  ::kill(service[0], SIGKILL);
  // The exit code is not checked, since the service was killed. The wait has to come before the
  // new start, so that the old supervisor has ended.
  supervisor_->wait();
  supervisor_.reset();
  start();
  EXPECT_EQ(status(), enforced_status);
  EXPECT_EQ(materials(), stored);
  // The copy from the first connection is still there; without its removal the check below would
  // pass even if the engine had not run again.
  fs::remove(sing_box_copy_);
  const JsonValue reconnected = data("connect_managed_target", connect_payload(digest()));
  EXPECT_EQ(reconnected.find("status")->find("authority_state")->as_string(), "enforced");
  EXPECT_TRUE(fs::exists(sing_box_copy_));
  data("disconnect", JsonValue(JsonObject{}));

  for (const auto& line : read_log(log_))
    EXPECT_EQ(line.find("managed-password"), std::string::npos) << line;
}

}  // namespace
}  // namespace tessaryn::service
