// Operations 15 and 17 of the backend on a bound device: online responses,
// bundles, receipts and envelopes minted by the test provider at the test's
// clock and sealed to the device's own credential key; the journal, the key
// store and the target-material store are the real ones of a private machine.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "admission/profile_trust.h"
#include "admission_responses.h"
#include "credentials/backend.h"
#include "device_journal.h"
#include "json/canonical.h"
#include "platform/clock.h"
#include "target_provider.h"

namespace tessaryn::credentials {
namespace {

using ipc::DeliveryOperation;
using json::JsonValue;
using testing::BundleMode;
using testing::BundleSpec;
using testing::DeviceJournal;
using testing::EnvelopeSpec;
using testing::ResponseSpec;
using Stage = DeviceJournal::Stage;

// Cut to whole seconds because the fixture's `wall` clock is built from `unix_seconds`. With a
// fraction kept, that clock would stand slightly behind the issue times made from `now`.
DateTime whole_seconds_now() {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return date_time_from_unix(seconds.count()).value();
}

// Joins a bound device, a backend opened on its journal and a provider that signs for it. Tests
// build a bundle, wrap it with `response_text` and `online`, or make a `rollback`, and pass the
// result to `accept`; the authority status, journal sequence and material files then show what
// changed.
class ManagedTargetAccept : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider signs under the test root, so in a build with another root its signatures could
    // not be verified. The skip ends the setup here, and the test body does not run with a null
    // `backend`.
    if (admission::built_in_profile_root().key_id != testing::kTestProfileRootKeyId)
      GTEST_SKIP() << "the build does not carry the test profile root";
    // These ids have to be the ones the bound journal holds, since the responses and envelopes are
    // minted for this scope and checked against the device.
    scope.account_device_binding_id = std::string(DeviceJournal::kBinding);
    scope.installation_lineage_id = std::string(DeviceJournal::kLineage);
    scope.device_id = std::string(DeviceJournal::kDevice);
    scope.installation_id = device.installation();
    scope.key_id = std::string(DeviceJournal::kKeyId);
    spki =
        device.keys().export_credential_public_key(DeviceJournal::kProviderKeyName).value().value();
    BackendServices services;
    // The backend is handed a plain pointer, and the fixture keeps the clock. `wall` is declared
    // before `backend` and so is destroyed after it.
    services.clock = &wall;
    services.package_identity = std::make_unique<testing::FakePackageIdentity>();
    auto opened = open_protected_state_backend(device.key_lifecycle(), std::move(services));
    ASSERT_TRUE(opened) << opened.error().code;
    backend = std::move(*opened);
    keyset = provider.keyset(now, 4);
    // Sealed to the public key exported above, so the device's own credential key can open it.
    // Bundles made later reuse this envelope and the keyset.
    envelope = provider.envelope(scope, spki, EnvelopeSpec{.issued_at = now});
  }

  ipc::ManagedTargetScope ipc_scope() const {
    return {scope.account_device_binding_id, scope.device_id, scope.installation_id};
  }
  // Reads the digest of the authority as it stands now. It changes with a transition, so it is
  // fetched for each request instead of being kept. A failed read is reported and gives an empty
  // text, because a fatal assertion cannot be used in a function that returns a value.
  std::string digest() {
    auto status = backend->read_managed_target_authority_status(ipc_scope());
    EXPECT_TRUE(status) << status.error();
    return status ? status->authority_digest : "";
  }
  std::uint64_t sequence() { return backend->key_lifecycle().journal->sequence(); }

  // Gives the parts that the bundles share. The transition and bundle ids keep their defaults
  // unless a test sets them, so two bundles made from here belong to the same transition until one
  // is changed.
  BundleSpec bundle_spec(BundleMode mode, std::uint64_t revision = 1) {
    BundleSpec spec;
    spec.mode = mode;
    spec.server_time = now;
    spec.bundle_revision = revision;
    spec.profile_keyset = keyset;
    spec.envelope = envelope;
    return spec;
  }
  // Returns the signed response as text, so a test can keep it and send the very same bytes again
  // later.
  std::string response_text(const JsonValue& bundle) {
    return testing::canonical_text(
        provider.online_response(scope, bundle, ResponseSpec{.issued_at = now}));
  }
  ipc::OnlineResponse online(DeliveryOperation operation, std::string response_jcs) {
    ipc::OnlineResponse payload;
    payload.operation = operation;
    payload.scope = ipc_scope();
    payload.credential_target_account_subject = scope.account_subject;
    // Taken when the request is built. Wrapping an old response text again therefore gives a
    // request that states the current authority, and a refusal is not due to an outdated digest.
    payload.expected_source_authority_digest = digest();
    const testing::FreshnessRequest request;
    payload.request_context = {request.request_id, request.request_nonce,
                               request.request_authority_digest};
    payload.response_jcs = std::move(response_jcs);
    return payload;
  }
  // Takes both forms of request, an online response or a rollback, so all transitions in these
  // tests go through one call.
  Result<ManagedTargetBundleAcceptance> accept(ipc::ManagedTargetBundleAcceptPayload payload) {
    return backend->accept_managed_target_bundle(payload);
  }
  // The receipt is signed here, after the caller had its chance to edit the payload; an altered
  // payload thus still carries a valid signature.
  ipc::Rollback rollback(const JsonValue& receipt_payload) {
    return ipc::Rollback{ipc_scope(), scope.account_subject, digest(),
                         json::clone_json_value(keyset), provider.receipt(receipt_payload)};
  }
  JsonValue rollback_payload(const JsonValue& prepared_bundle) {
    // The transition and bundle ids are those of the first prepare, which keeps the defaults. With
    // the digest of that bundle's signed payload, they tie the receipt to exactly one prepared
    // delivery.
    return provider.rollback_receipt_payload(
        scope, "trs_TransitionTransitionT0", "bnd_BundleBundleBundleBun0",
        testing::payload_digest_text(testing::signed_payload(prepared_bundle)), now);
  }
  // Reads the store's folder directly instead of asking the backend, so material left behind after
  // a rollback would show.
  std::set<std::string> materials() {
    std::set<std::string> names;
    const auto folder = device.machine().root() / "var/lib/Tessaryn/state/target-material";
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  }
  Result<ManagedTargetConnection> connect(
      std::string profile = testing::TestTargetProvider::profile_id(0)) {
    ipc::ConnectManagedTargetPayload payload{ipc_scope(), digest(), std::move(profile),
                                             JsonValue()};
    return backend->open_managed_target_connection(payload, "mem_MemberMemberMemberMem0");
  }

  // The order carries dependencies: `device` refers into `owned`, and `wall` is set from `now`.
  std::unique_ptr<DeviceJournal> owned = DeviceJournal::copy_at(Stage::kBound);
  DeviceJournal& device = *owned;
  DateTime now = whole_seconds_now();
  platform::FakeClock wall{std::chrono::system_clock::from_time_t(now.unix_seconds())};
  testing::TestTargetProvider provider;
  testing::TargetScopeIds scope;
  std::vector<std::uint8_t> spki;
  std::unique_ptr<CredentialBackend> backend;
  JsonValue keyset;
  JsonValue envelope;
};

TEST_F(ManagedTargetAccept, PrepareConnectRollbackAndEnforce) {
  const JsonValue prepared_bundle = provider.bundle(scope, bundle_spec(BundleMode::kPrepared));
  const std::string prepare = response_text(prepared_bundle);
  auto first = accept(online(DeliveryOperation::prepared, prepare));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->operation, DeliveryOperation::prepared);
  EXPECT_EQ(first->authority_state, "prepared");
  // The transition moved the authority, so the two digests differ. Where nothing moves, as in the
  // repeats below, they are equal.
  EXPECT_NE(first->source_authority_digest, first->target_authority_digest);
  EXPECT_EQ(materials().size(), 1u);

  // The same bytes under a fresh request: the operation asked for is `prepared`, the one answered
  // is `idempotent`, and the journal sequence stays where it was.
  auto again = accept(online(DeliveryOperation::prepared, prepare));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->operation, DeliveryOperation::idempotent);
  EXPECT_EQ(again->source_authority_digest, again->target_authority_digest);
  EXPECT_EQ(again->journal_sequence, first->journal_sequence);

  auto connection = connect();
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(connection->secret_payload.member_id, "mem_MemberMemberMemberMem0");
  EXPECT_EQ(connection->status.authority_state, "prepared");

  // A commit receipt in the rollback form is validly signed but changes nothing.
  JsonValue commit_label = rollback_payload(prepared_bundle);
  // Changed before signing, so the schema is the only thing wrong with this receipt, and the
  // refusal must come from reading it.
  commit_label.as_object().insert_or_assign("schema",
                                            JsonValue("tessaryn.managed-delivery-commit-receipt"));
  const std::uint64_t before = sequence();
  auto refused = accept(rollback(commit_label));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MANAGED_DELIVERY_TRANSITION_INVALID");
  EXPECT_EQ(sequence(), before);

  // Kept for the replay below. Its expected digest is the one of the prepared authority.
  const ipc::Rollback rolled = rollback(rollback_payload(prepared_bundle));
  auto back = accept(rolled);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->operation, DeliveryOperation::rolled_back);
  EXPECT_EQ(back->authority_state, "rolled_back");
  EXPECT_TRUE(materials().empty());
  // By now the authority is rolled back and the digest in the request is out of date, yet the
  // repeat is answered. It reports the state already reached, with equal digests and the same
  // sequence, so a caller that lost the first answer can send it again.
  auto replay = accept(rolled);
  ASSERT_TRUE(replay) << replay.error();
  EXPECT_EQ(replay->source_authority_digest, replay->target_authority_digest);
  EXPECT_EQ(replay->target_authority_digest, back->target_authority_digest);
  EXPECT_EQ(replay->journal_sequence, back->journal_sequence);

  // The abandoned prepare, sent again byte for byte, or its transition under
  // another bundle, would undo the provider's rollback.
  BundleSpec same_transition = bundle_spec(BundleMode::kPrepared, 2);
  same_transition.bundle_id = "bnd_BundleBundleBundleBun2";
  for (const std::string& abandoned :
       {prepare, response_text(provider.bundle(scope, same_transition))}) {
    auto revived = accept(online(DeliveryOperation::prepared, abandoned));
    ASSERT_FALSE(revived);
    EXPECT_EQ(revived.error(), "MANAGED_DELIVERY_TRANSITION_INVALID");
    // Compared with the rollback's own sequence, so each refused attempt must have committed
    // nothing, and the status and the refused connection below confirm that the target stays
    // unusable.
    EXPECT_EQ(sequence(), back->journal_sequence);
    EXPECT_TRUE(materials().empty());
    auto status = backend->read_managed_target_authority_status(ipc_scope());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->authority_state, "rolled_back");
    auto refused_connection = connect();
    EXPECT_FALSE(refused_connection);
  }

  BundleSpec second = bundle_spec(BundleMode::kPrepared, 2);
  // A new transition id is what lets a prepare through after the rollback. The bundle id is still
  // the default one and the revision is the same 2 that was refused above.
  second.transition_id = "trs_TransitionTransitionT1";
  const JsonValue reprepared = provider.bundle(scope, second);
  auto prepared = accept(online(DeliveryOperation::prepared, response_text(reprepared)));
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->operation, DeliveryOperation::prepared);

  // Enforcing continues the prepared transition: same transition id, and the staged bundle named
  // by its id and the digest of its signed payload. The enforcing bundle has its own id and the
  // next revision, 3.
  BundleSpec enforce = bundle_spec(BundleMode::kEnforced, 3);
  enforce.transition_id = second.transition_id;
  enforce.staged_bundle_id = second.bundle_id;
  enforce.staged_bundle_payload_digest =
      testing::payload_digest_text(testing::signed_payload(reprepared));
  enforce.bundle_id = "bnd_BundleBundleBundleBun1";
  auto enforced =
      accept(online(DeliveryOperation::enforced, response_text(provider.bundle(scope, enforce))));
  ASSERT_TRUE(enforced) << enforced.error();
  EXPECT_EQ(enforced->operation, DeliveryOperation::enforced);
  EXPECT_EQ(enforced->authority_state, "enforced");
  // Still one file, as after the prepare: enforcing does not leave a second copy of the material
  // behind.
  EXPECT_EQ(materials().size(), 1u);
  auto after = connect();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status.authority_state, "enforced");
}

}  // namespace
}  // namespace tessaryn::credentials

namespace tessaryn::credentials {
namespace {

// Operations a transition never answers are refused once the response
// verified; a reconcile moves only the floors, and again nothing.
TEST_F(ManagedTargetAccept, ReconcileAndOperationsNoTransitionAnswers) {
  const std::string prepare =
      response_text(provider.bundle(scope, bundle_spec(BundleMode::kPrepared)));
  const std::uint64_t start = sequence();
  // The response is the same good prepare each time and only the requested operation differs, so
  // the refusal is about that pairing. The `enforced` case shows that a prepared bundle cannot be
  // enforced by asking for it.
  for (const DeliveryOperation operation :
       {DeliveryOperation::idempotent, DeliveryOperation::rolled_back,
        DeliveryOperation::enforced}) {
    auto refused = accept(online(operation, prepare));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "MANAGED_DELIVERY_TRANSITION_INVALID");
  }
  ipc::OnlineResponse no_subject = online(DeliveryOperation::prepared, prepare);
  // A prepare must name the account subject. Its absence is refused as a malformed command, with
  // another code than a wrong transition.
  no_subject.credential_target_account_subject.reset();
  EXPECT_EQ(accept(no_subject).error(), "IPC_INVALID_COMMAND");
  EXPECT_EQ(sequence(), start);

  BundleSpec legacy = bundle_spec(BundleMode::kLegacy);
  // This bundle delivers no target, so the envelope from the shared spec is replaced with null.
  legacy.envelope = JsonValue();
  ipc::OnlineResponse reconcile =
      online(DeliveryOperation::reconciled, response_text(provider.bundle(scope, legacy)));
  // Unlike the prepare above, a reconcile is accepted without a subject.
  reconcile.credential_target_account_subject.reset();
  auto reconciled = accept(reconcile);
  ASSERT_TRUE(reconciled) << reconciled.error();
  EXPECT_EQ(reconciled->operation, DeliveryOperation::reconciled);
  EXPECT_EQ(reconciled->authority_state, "absent");
  // The authority stays absent, yet the sequence rises by one: that commit is the floors being
  // moved.
  EXPECT_EQ(reconciled->journal_sequence, start + 1);
  // Refreshed so that the second request states the authority as the first one left it. The floors
  // are already in place, so the repeat succeeds without a commit.
  reconcile.expected_source_authority_digest = digest();
  auto again = accept(reconcile);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->journal_sequence, start + 1);
  EXPECT_EQ(sequence(), start + 1);
}

}  // namespace
}  // namespace tessaryn::credentials
