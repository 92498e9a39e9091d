// Managed target bundles, online freshness responses and delivery receipts,
// minted by the test provider at the test's clock: each row changes one thing
// of a bundle or response that is otherwise accepted, and names the one code
// the first failing check answers.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include "delivery/bundle_checks.h"

#include "delivery/delivery_receipts.h"
#include "delivery/envelope_opening.h"
#include "delivery/online_response.h"
#include "delivery/target_bundle_ingest.h"
#include "target_road_fixture.h"
#include "tessaryn_paths.h"

namespace tessaryn::delivery {
namespace {

using json::JsonObject;
using json::JsonValue;
using testing::BundleMode;
using testing::canonical_text;

// Mints bundles, freshness responses and receipts with the test provider, passes them to the
// delivery checks and compares the code that comes back. TargetBundles wraps ingest and response
// verification with the fixture's validators, scope and clock; DeliveryReceipts builds on it for
// signed receipts. Most tests edit a spec before minting, so the signatures cover the edited
// content and a later check gets to answer. Where two faults are present at once, the expected
// code shows which check runs first. The last test takes a response from a separate Python script
// through verification, receipt and decryption.
JsonValue text(std::string_view value) { return JsonValue(value); }

// Walks down objects by name and returns a reference into value, so callers can edit in place.
// Each name on the path must exist, as a missing one would be a null pointer here, and an array
// can only be the last stop.
JsonValue& member(JsonValue& value, std::initializer_list<std::string_view> path) {
  JsonValue* at = &value;
  for (std::string_view name : path) at = at->as_object().find(name);
  return *at;
}

class TargetBundles : public TargetRoad {
 protected:
  // One check time fills both time inputs, and a null stored means the device holds no bundle
  // floor yet.
  Result<AcceptedTargetBundle> ingest(std::string_view bytes, DateTime check = road_now(),
                                      const BundleFloor* stored = nullptr) {
    const BundleIngestInputs inputs{road_validators(), scope,  check,  check,
                                    no_floor,          stored, nullptr};
    return ingest_managed_target_bundle(bytes, inputs);
  }
  Result<VerifiedOnlineResponse> verify(std::string_view response, DateTime now = road_now(),
                                        const FreshnessRequestContext* request = nullptr) {
    // Without a request of its own, a test gets the default FreshnessRequest, whose three values
    // the default response must answer.
    const testing::FreshnessRequest minted;
    const FreshnessRequestContext context{minted.request_id, minted.request_nonce,
                                          minted.request_authority_digest};
    const OnlineResponseInputs inputs{road_validators(), scope, request ? *request : context, now,
                                      no_floor};
    return verify_target_online_response(response, inputs);
  }
  // Writes the response as canonical text, because verification refuses any other spelling of the
  // same document.
  std::string response(const testing::BundleSpec& bundle, const testing::ResponseSpec& spec) {
    return canonical_text(provider.online_response(ids, provider.bundle(ids, bundle), spec));
  }
  std::string code_of(const Result<VerifiedOnlineResponse>& result) {
    return result ? "accepted" : result.error();
  }
  // An envelope whose first generation names a contract the service lacks.
  JsonValue unsupported_generation_envelope() const {
    // Shared by the ingest rows and the response test, which expect different codes for the same
    // envelope.
    testing::EnvelopeSpec spec = envelope_spec();
    spec.edit_protected = [](JsonValue& header) {
      member(header, {"target_generations"})
          .as_array()[0]
          .as_object()
          .insert_or_assign("credential_contract_id", text("caskline-ssh-password-v1"));
    };
    return envelope(spec);
  }
};

TEST_F(TargetBundles, BundleSizeIsCheckedBeforeParsing) {
  std::string bytes = canonical_text(provider.bundle(ids, bundle_spec()));
  // Guards the padding below: an unsigned subtraction would wrap if the bundle were already larger
  // than the limit.
  ASSERT_LT(bytes.size(), kMaxBundleBytes);
  // White space keeps the document, so the largest input is still examined.
  bytes.append(kMaxBundleBytes - bytes.size(), ' ');
  auto largest = ingest(bytes);
  EXPECT_TRUE(largest) << largest.error();
  // One byte over the limit, and still the same JSON document, so its size is the sole reason for
  // the refusal.
  bytes.push_back(' ');
  EXPECT_EQ(ingest(bytes).error(), "MANAGED_BUNDLE_INCOMPLETE");
  EXPECT_EQ(ingest("").error(), "MANAGED_BUNDLE_INCOMPLETE");
}

TEST_F(TargetBundles, IngestRows) {
  struct Row {
    const char* name;
    std::function<void(testing::BundleSpec&)> edit;
    const char* code;
  };
  // Changes the contract in the plan, while the next helper changes it in the generations; both
  // must be caught before the schema check reports a general failure.
  const auto unsupported_target = [this](testing::BundleSpec& spec) {
    testing::EnvelopeSpec envelope = envelope_spec();
    envelope.edit_protected = [](JsonValue& header) {
      member(header, {"credential_target_plan"})
          .as_object()
          .find("targets")
          ->as_array()[0]
          .as_object()
          .insert_or_assign("credential_contract_id", text("caskline-ssh-password-v1"));
    };
    // The local spec named envelope hides the fixture's method of that name, hence this->.
    spec.envelope = this->envelope(envelope);
  };
  const auto unsupported_generation = [this](testing::BundleSpec& spec) {
    spec.envelope = unsupported_generation_envelope();
  };
  // Turns an edit of the payload object into an edit of the spec. The captures are copies, because
  // the returned function outlives this call.
  const auto payload = [](std::function<void(JsonObject&)> edit) {
    return [edit](testing::BundleSpec& spec) {
      spec.edit_payload = [edit](JsonValue& p) { edit(p.as_object()); };
    };
  };
  // The two server time rows show two checks in a row: 300 s ahead passes the signature step and
  // then fails on the capabilities, while 301 s ahead already fails at the signature step.
  const std::vector<Row> rows = {
      {"accepted", nullptr, "accepted"},
      {"unsupported plan contract before the schema", unsupported_target,
       "CREDENTIAL_TARGET_KIND_UNSUPPORTED"},
      {"unsupported generation contract before the schema", unsupported_generation,
       "CREDENTIAL_TARGET_KIND_UNSUPPORTED"},
      {"credential_target_only absent",
       payload([](JsonObject& p) { p.erase("credential_target_only"); }),
       "MANAGED_BUNDLE_INCOMPLETE"},
      {"legacy bundle on the envelope road",
       [](testing::BundleSpec& spec) {
         spec.mode = BundleMode::kLegacy;
         // The mode and the envelope change together, so that the bundle is a consistent legacy
         // one and is refused for being legacy.
         spec.envelope = JsonValue();
       },
       "MANAGED_BUNDLE_INCOMPLETE"},
      {"server time 300 s ahead", [](testing::BundleSpec& spec) { spec.server_time = later(300); },
       "MANAGED_BUNDLE_LINK_INVALID"},  // capabilities issued after the check time
      {"server time 301 s ahead", [](testing::BundleSpec& spec) { spec.server_time = later(301); },
       "MANAGED_BUNDLE_SIGNATURE_INVALID"},
      {"capabilities verified 899 s", payload([](JsonObject& p) {
         // The window ends 899 s after the test's clock, one second short of fifteen minutes, and
         // that is refused.
         p.find("client_capabilities")
             ->as_object()
             .insert_or_assign("verified_until", text(testing::timestamp(later(899))));
       }),
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"capabilities issued a second off the server time", payload([](JsonObject& p) {
         // The capabilities' issue time must equal the server time; one second earlier is enough
         // to break the link.
         p.find("client_capabilities")
             ->as_object()
             .insert_or_assign("issued_at", text(testing::timestamp(later(-1))));
       }),
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"another installation", payload([](JsonObject& p) {
         // A wrong installation is a broken link, whereas the wrong account subject in the next
         // row is a broken credential binding.
         p.insert_or_assign("installation_id", text("ins_OtherOtherOtherOther00"));
       }),
       "MANAGED_BUNDLE_LINK_INVALID"},
      {"another account subject", payload([](JsonObject& p) {
         p.insert_or_assign("credential_target_account_subject", text("subject-2"));
       }),
       "CREDENTIAL_TARGET_BINDING_INVALID"},
      {"bundle signed by a key the keyset lacks",
       [](testing::BundleSpec& spec) { spec.signing_key = 5; }, "MANAGED_BUNDLE_SIGNATURE_INVALID"},
  };
  for (const Row& row : rows) {
    testing::BundleSpec spec = bundle_spec();
    // The accepted row has no edit, and calling an empty std::function would throw.
    if (row.edit) row.edit(spec);
    // The bundle is minted after the edit. Editing the finished bundle would leave a signature
    // over other content.
    auto result = ingest(canonical_text(provider.bundle(ids, spec)));
    EXPECT_EQ(result ? "accepted" : result.error(), row.code) << row.name;
  }
}

TEST_F(TargetBundles, SubscriptionRows) {
  struct Row {
    const char* name;
    const char* state;
    bool managed_access;
    // Seconds from the test's clock; nullopt leaves expires_at out of the subscription.
    std::optional<std::int64_t> expires_in;
    const char* code;
  };
  // Expiry is exclusive: 1 s ahead is accepted and 0 s is inactive. An admin override must have no
  // expiry, and grace must have one. The last row breaks the override rule too, yet answers
  // SUBSCRIPTION_INACTIVE, so managed access is judged first.
  const Row rows[] = {
      {"active without expiry", "active", true, std::nullopt, "accepted"},
      {"active expiring later", "active", true, 1, "accepted"},
      {"active expiring at the check time", "active", true, 0, "SUBSCRIPTION_INACTIVE"},
      {"inactive", "inactive", true, std::nullopt, "SUBSCRIPTION_INACTIVE"},
      {"admin override without expiry", "admin_override", true, std::nullopt, "accepted"},
      {"admin override with expiry", "admin_override", true, 3600, "MANAGED_BUNDLE_LINK_INVALID"},
      {"grace without expiry", "grace", true, std::nullopt, "MANAGED_BUNDLE_LINK_INVALID"},
      {"grace expiring later", "grace", true, 3600, "accepted"},
      {"grace expired", "grace", true, -1, "SUBSCRIPTION_INACTIVE"},
      {"no managed access, active", "active", false, std::nullopt, "SUBSCRIPTION_INACTIVE"},
      {"no managed access, admin override", "admin_override", false, 3600, "SUBSCRIPTION_INACTIVE"},
  };
  for (const Row& row : rows) {
    JsonObject subscription;
    subscription.insert_or_assign("state", text(row.state));
    subscription.insert_or_assign("managed_access", JsonValue(row.managed_access));
    if (row.expires_in)
      subscription.insert_or_assign("expires_at", text(testing::timestamp(later(*row.expires_in))));
    JsonObject payload;
    // Copies the subscription, which is moved into the bundle spec further down.
    payload.insert_or_assign("subscription", JsonValue(subscription));
    // First the check alone, on a payload that holds nothing but the subscription.
    auto checked = check_bundle_subscription(JsonValue(payload), road_now());
    EXPECT_EQ(checked ? "accepted" : checked.error(), row.code) << row.name;

    testing::BundleSpec spec = bundle_spec();
    spec.subscription = JsonValue(std::move(subscription));
    // Then the whole ingest, which must give the same code, so no other check hides the
    // subscription's answer.
    auto ingested = ingest(canonical_text(provider.bundle(ids, spec)));
    EXPECT_EQ(ingested ? "accepted" : ingested.error(), row.code) << row.name << " (ingest)";
  }
}

TEST_F(TargetBundles, BundleFloorRows) {
  testing::BundleSpec spec = bundle_spec();
  // Revision 5 leaves room for a stored floor below it and above it.
  spec.bundle_revision = 5;
  const std::string bytes = canonical_text(provider.bundle(ids, spec));
  auto first = ingest(bytes);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->bundle_unchanged);
  // The same bytes against the floor they produced: accepted, and marked as unchanged.
  auto again = ingest(bytes, road_now(), &first->bundle_floor);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->bundle_unchanged);

  BundleFloor other = first->bundle_floor;
  // Same revision with another digest: two different bundles claim revision 5.
  other.bundle_digest = std::string(43, 'X');
  EXPECT_EQ(ingest(bytes, road_now(), &other).error(), "MANAGED_BUNDLE_DIGEST_MISMATCH");
  // Starts again from the true floor, so that the digest matches and the revision is the one
  // difference.
  other = first->bundle_floor;
  other.bundle_revision = 6;
  EXPECT_EQ(ingest(bytes, road_now(), &other).error(), "MANAGED_BUNDLE_DIGEST_MISMATCH");
  // The stored revision 4 is lower than 5, so the bundle counts as new even though this floor
  // carries its digest.
  other.bundle_revision = 4;
  auto newer = ingest(bytes, road_now(), &other);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_FALSE(newer->bundle_unchanged);
  // The revision is still 4, which was accepted a moment ago; the floor of another installation is
  // what fails now.
  other.installation_id = "ins_OtherOtherOtherOther00";
  EXPECT_EQ(ingest(bytes, road_now(), &other).error(), "MANAGED_BUNDLE_LINK_INVALID");
}

TEST_F(TargetBundles, ResponseIsCanonicalAndAnswersThisRequest) {
  const std::string accepted = response(bundle_spec(), response_spec());
  auto verified = verify(accepted);
  ASSERT_TRUE(verified) << verified.error();
  // The completion record takes its time from the proof and not from a separate clock reading.
  EXPECT_EQ(verified->freshness_completion.find("completed_at")->as_string(),
            verified->freshness_completion.find("freshness_proof_issued_at")->as_string());
  EXPECT_EQ(verified->delivery_mode, "envelope_prepared");

  // The next two inputs hold the same members and values as the accepted response. One gains a
  // space after the opening brace, the other has its last member moved to the front, and both are
  // refused for not being canonical.
  std::string spaced = accepted;
  spaced.insert(1, " ");
  EXPECT_EQ(code_of(verify(spaced)), "MANAGED_FRESHNESS_INVALID");
  // The same members, the last one moved to the front.
  const std::string reordered = "{\"schema_version\":1," +
                                accepted.substr(1, accepted.rfind(",\"schema_version\":1}") - 1) +
                                "}";
  EXPECT_EQ(code_of(verify(reordered)), "MANAGED_FRESHNESS_INVALID");

  struct Row {
    const char* name;
    std::function<void(testing::ResponseSpec&)> edit;
    DateTime now;
    const char* code;
  };
  // All three values differ from the request that the default response answers.
  const FreshnessRequestContext other{"pfr_OtherOtherOtherOther00", std::string(43, 'N'),
                                      std::string(43, 'D')};
  // A proof must last exactly 60 s, as 59 and 61 are both refused. It may be issued up to 300 s
  // ahead of the clock, and it has expired once the clock reaches its end: issued at 0 s, it fails
  // at 60 s.
  const std::vector<Row> rows = {
      {"59 s proof", [](testing::ResponseSpec& s) { s.lifetime = 59; }, road_now(),
       "MANAGED_FRESHNESS_INVALID"},
      {"61 s proof", [](testing::ResponseSpec& s) { s.lifetime = 61; }, road_now(),
       "MANAGED_FRESHNESS_INVALID"},
      {"issued 300 s ahead", [](testing::ResponseSpec& s) { s.issued_at = later(300); }, road_now(),
       "accepted"},
      {"issued 301 s ahead", [](testing::ResponseSpec& s) { s.issued_at = later(301); }, road_now(),
       "MANAGED_FRESHNESS_EXPIRED"},
      {"now at its expiry", nullptr, later(60), "MANAGED_FRESHNESS_EXPIRED"},
      {"another nonce",
       [](testing::ResponseSpec& s) { s.request.request_nonce = std::string(43, 'M'); }, road_now(),
       "MANAGED_FRESHNESS_CONFLICT"},
      {"proof by another key of the keyset", [](testing::ResponseSpec& s) { s.signing_key = 1; },
       road_now(), "MANAGED_FRESHNESS_INVALID"},
      {"proof naming an earlier revision",
       [](testing::ResponseSpec& s) {
         // The edit goes into the proof's payload before minting, so the proof's revision 0
         // disagrees with the bundle it accompanies.
         s.edit_proof_payload = [](JsonValue& p) {
           p.as_object().insert_or_assign("bundle_revision", JsonValue::from_u64(0));
         };
       },
       road_now(), "MANAGED_FRESHNESS_INVALID"},
  };
  for (const Row& row : rows) {
    testing::ResponseSpec spec = response_spec();
    if (row.edit) row.edit(spec);
    EXPECT_EQ(code_of(verify(response(bundle_spec(), spec), row.now)), row.code) << row.name;
  }
  // The time window is judged before the request binding.
  EXPECT_EQ(code_of(verify(accepted, later(61), &other)), "MANAGED_FRESHNESS_EXPIRED");
  // The same foreign request within the time window gets the conflict code, which the line above
  // could not reach.
  EXPECT_EQ(code_of(verify(accepted, road_now(), &other)), "MANAGED_FRESHNESS_CONFLICT");
}

TEST_F(TargetBundles, ResponseSizeIsCheckedBeforeParsing) {
  // Canonical JSON writes a control character as six bytes: labels of them
  // grow an expired response to any size without leaving its contract.
  JsonValue value =
      provider.online_response(ids, provider.bundle(ids, bundle_spec()), response_spec());
  // The reference reaches deep into value, so profiles added through it grow the response itself.
  JsonValue& profiles =
      member(value, {"bundle", "signed_transcript", "payload", "credential_target_envelope",
                     "signed_transcript", "protected", "credential_target_plan", "profiles"});
  // A separate clone serves as the template, since a reference into the array could dangle once
  // push_back moves its elements.
  const JsonValue first = json::clone_json_value(profiles.as_array()[0]);
  // Each copy gets its own profile id and a full label: 128 control characters at six bytes are
  // 768 bytes of text.
  const auto add_profile = [&](std::size_t i) {
    JsonValue copy = json::clone_json_value(first);
    copy.as_object().insert_or_assign("profile_id",
                                      text(testing::TestTargetProvider::profile_id(i)));
    copy.as_object().insert_or_assign("profile_label", text(std::string(128, '\x01')));
    profiles.as_array().push_back(std::move(copy));
  };
  // One label of k control characters and m letters takes 6k + m bytes.
  std::size_t size = 0;
  // Counting starts at 1 because profile 0 is the one already in the envelope.
  for (std::size_t i = 1;; ++i) {
    add_profile(i);
    // Taken after add_profile, whose push_back may have moved the elements.
    JsonValue& last = profiles.as_array().back();
    last.as_object().insert_or_assign("profile_label", text("a"));
    // Measured with a one-byte label in place. Adding 1 gives that byte back, so needed is the
    // full length the label must have for the text to end exactly at the limit.
    const std::size_t needed = kMaxResponseBytes + 1 - canonical_text(value).size();
    // Above 700 bytes the label goes back to full size and another profile follows. Up to 700
    // bytes the label stays below 128 characters: 700 bytes are 116 control characters and 4
    // letters, 120 in all.
    if (needed > 700) {
      last.as_object().insert_or_assign("profile_label", text(std::string(128, '\x01')));
      continue;
    }
    // The quotient gives the six-byte characters and the remainder the one-byte letters: needed 20
    // becomes 3 control characters and 2 letters, 18 + 2 bytes.
    last.as_object().insert_or_assign(
        "profile_label", text(std::string(needed / 6, '\x01') + std::string(needed % 6, 'a')));
    size = canonical_text(value).size();
    break;
  }
  JsonValue& last = profiles.as_array().back();
  std::string label(last.find("profile_label")->as_string());
  // The tests below rest on hitting the limit to the byte, so the arithmetic is confirmed first.
  ASSERT_EQ(size, kMaxResponseBytes);
  const std::string largest = canonical_text(value);
  // The edits came after signing, so this response could not be accepted anyway. The clock is set
  // to the proof's expiry, and the expired code shows that the text passed the size check and was
  // parsed.
  EXPECT_EQ(code_of(verify(largest, later(60))), "MANAGED_FRESHNESS_EXPIRED");
  // A plain letter adds one byte, where a control character would add six.
  label.push_back('a');
  last.as_object().insert_or_assign("profile_label", text(label));
  const std::string over = canonical_text(value);
  ASSERT_EQ(over.size(), kMaxResponseBytes + 1);
  // Still expired as well, but the size is judged first and changes the code.
  EXPECT_EQ(code_of(verify(over, later(60))), "MANAGED_FRESHNESS_INVALID");
}

TEST_F(TargetBundles, ResponseWithUnsupportedContractFailsItsContract) {
  testing::BundleSpec spec = bundle_spec();
  spec.envelope = unsupported_generation_envelope();
  // Ingest names the unsupported kind for this envelope; here the response's own contract refuses
  // it first, with the general freshness code.
  EXPECT_EQ(code_of(verify(response(spec, response_spec()))), "MANAGED_FRESHNESS_INVALID");
}

TEST_F(TargetBundles, StaleKeysetIsJudgedAtTheProofTime) {
  // A keyset that expired a second before the proof was issued.
  JsonValue payload = provider.profiles().keyset_payload(4, later(-40 * 86400));
  testing::BundleSpec spec = bundle_spec();
  // Signed again after the change of date, so that age and not a bad signature is what fails.
  spec.profile_keyset = provider.profiles().sign_keyset(payload);
  // The keyset's expiry has a code of its own, which is passed on and not folded into the
  // freshness codes.
  EXPECT_EQ(code_of(verify(response(spec, response_spec()))), "PROFILE_KEYSET_EXPIRED");
}

class DeliveryReceipts : public TargetBundles {
 protected:
  // Runs the fixture's keyset through the real verification, since receipts are checked against a
  // verified keyset. Calling value() makes a refusal here stop the test.
  admission::VerifiedKeyset verified_keyset() {
    return admission::verify_profile_keyset(road_validators().trust, keyset, road_now(), no_floor,
                                            std::nullopt)
        .value();
  }
  // The ids and the digest are fixed, so receipts from here differ by their time alone.
  JsonValue prepare_payload(DateTime at) {
    return testing::TestTargetProvider::prepare_receipt_payload(
        ids, "trs_TransitionTransitionT0", "bnd_BundleBundleBundleBun0", std::string(43, 'P'), at);
  }
  // This overload hides the one in TargetBundles: inside this fixture an unqualified code_of takes
  // receipt results only.
  std::string code_of(const Result<VerifiedDeliveryReceipt>& result) {
    return result ? "accepted" : result.error();
  }
};

TEST_F(DeliveryReceipts, LabelTimeAndSignature) {
  const admission::VerifiedKeyset keyset_now = verified_keyset();
  // The receipt's time may lie up to 300 s ahead of the clock; the next check shows 301 s refused.
  EXPECT_EQ(code_of(verify_managed_delivery_receipt(provider.receipt(prepare_payload(later(300))),
                                                    keyset_now, road_now())),
            "accepted");
  EXPECT_EQ(code_of(verify_managed_delivery_receipt(provider.receipt(prepare_payload(later(301))),
                                                    keyset_now, road_now())),
            "MANAGED_DELIVERY_TRANSITION_INVALID");
  // The time is moved from prepared_at to committed_at. Its value is the current time and would be
  // fine, so the label is what does not fit a prepare receipt.
  JsonValue committed_at = prepare_payload(road_now());
  committed_at.as_object().erase("prepared_at");
  committed_at.as_object().insert_or_assign("committed_at", text(testing::timestamp(road_now())));
  EXPECT_EQ(code_of(verify_managed_delivery_receipt(provider.receipt(committed_at), keyset_now,
                                                    road_now())),
            "MANAGED_DELIVERY_TRANSITION_INVALID");
  const JsonValue rollback = testing::TestTargetProvider::rollback_receipt_payload(
      ids, "trs_TransitionTransitionT0", "bnd_BundleBundleBundleBun0", std::string(43, 'P'),
      road_now());
  // This entry point takes the raw keyset and verifies it along with the receipt, where the calls
  // above expect a keyset already verified.
  EXPECT_EQ(code_of(verify_delivery_receipt_with_keyset(
                road_validators(), keyset, provider.receipt(rollback), no_floor, road_now())),
            "accepted");
  // The same rollback payload, signed by key 5, which the keyset does not hold.
  EXPECT_EQ(code_of(verify_managed_delivery_receipt(provider.receipt(rollback, 5), keyset_now,
                                                    road_now())),
            "MANAGED_DELIVERY_TRANSITION_INVALID");

  // The same payload signed by two keys: two digests.
  const auto by_first =
      verify_managed_delivery_receipt(provider.receipt(rollback, 0), keyset_now, road_now());
  const auto by_second =
      verify_managed_delivery_receipt(provider.receipt(rollback, 1), keyset_now, road_now());
  // Both signatures must be good; otherwise the differing digests would prove nothing.
  ASSERT_TRUE(by_first && by_second);
  // The digest therefore depends on the signature too, and not on the payload alone.
  EXPECT_NE(by_first->receipt_digest, by_second->receipt_digest);
}

TEST_F(DeliveryReceipts, ReceiptOfARetiredKeyFails) {
  // Key 1 retired an hour ago; the receipt is stamped after that.
  JsonValue payload = provider.profiles().keyset_payload(4, road_now(), 1);
  // Adds key 1 with a window from a day ago until an hour ago, so it is present in the keyset but
  // no longer in force.
  payload.as_object().find("keys")->as_array().push_back(
      provider.profiles().key_entry(1, later(-86400), later(-3600)));
  // Built directly from the payload, without a signature and without the keyset checks: this test
  // is about the receipt step.
  const admission::VerifiedKeyset retired{payload, JsonValue()};
  // The previous test accepts a receipt by key 1 at the same time, so its retirement makes the
  // difference here.
  EXPECT_EQ(code_of(verify_managed_delivery_receipt(
                provider.receipt(prepare_payload(road_now()), 1), retired, road_now())),
            "MANAGED_DELIVERY_TRANSITION_INVALID");
}

TEST_F(DeliveryReceipts, LegacyBundleHasNoReceipt) {
  // Everything but the bundle stays at its default; the function has to refuse a legacy bundle
  // without help from the other members.
  VerifiedOnlineResponse legacy;
  legacy.bundle = provider.bundle(ids, bundle_spec(BundleMode::kLegacy));
  EXPECT_EQ(code_of(verify_bundle_delivery_receipt(legacy, road_now())),
            "MANAGED_DELIVERY_TRANSITION_INVALID");
}

}  // namespace
}  // namespace tessaryn::delivery

namespace tessaryn::delivery {
namespace {

// A response minted by python3-cryptography, not by our provider: verified,
// then its envelope opened with the test key.
TEST_F(TargetBundles, AResponseMintedIndependentlyIsAccepted) {
  // The process id in the name keeps test processes that run side by side from sharing the file.
  const std::filesystem::path spki =
      std::filesystem::temp_directory_path() / fmt::format("target-spki-{}.der", ::getpid());
  {
    const auto& der = testing::TestCredentialKey::public_key();
    // The stream is a temporary, destroyed at the end of this statement, so the key is flushed and
    // closed before the script reads it.
    std::ofstream(spki, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
  }
  // The script gets this fixture's ids, because the scope check would refuse a response for other
  // ones.
  JsonObject ids_json;
  for (auto [name, value] :
       {std::pair{"account_device_binding_id", ids.account_device_binding_id},
        std::pair{"installation_lineage_id", ids.installation_lineage_id},
        std::pair{"device_id", ids.device_id}, std::pair{"installation_id", ids.installation_id},
        std::pair{"key_id", ids.key_id}, std::pair{"account_subject", ids.account_subject}})
    ids_json.insert_or_assign(name, text(value));
  // The arguments are the seed file, the current test time, the key file and the ids. The JSON
  // stands in single quotes so that the shell keeps its double quotes, which means no id may
  // contain a single quote.
  const std::string command = fmt::format(
      "python3 {0}/tests/peers/target_response_minter.py {0}/tests/support/profile-root/"
      "ed25519-seed.hex {1} {2} '{3}'",
      TESSARYN_SOURCE_DIR, road_now().unix_seconds(), spki.string(),
      canonical_text(JsonValue(std::move(ids_json))));
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // Reads until fread returns 0. The pipe is drained before pclose waits for the script, which
  // could otherwise block on a full pipe.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out.append(buffer, got);
  const int status = ::pclose(pipe);
  // Removed before the status is looked at, so the file is gone on the skip path too.
  std::filesystem::remove(spki);
  if (status != 0) GTEST_SKIP() << "python3 with the cryptography module is not available";

  // These values must equal the ones the script puts into its proof; a different request would end
  // in MANAGED_FRESHNESS_CONFLICT.
  const FreshnessRequestContext request{"pfr_PythonRequestPythonRe0", std::string(43, 'N'),
                                        std::string(43, 'D')};
  auto verified = verify(out, road_now(), &request);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->bundle_floor.bundle_id, "bnd_PythonBundlePythonBun0");
  // Takes the receipt from the bundle that was just verified, so verification has to come first.
  ASSERT_TRUE(verify_bundle_delivery_receipt(*verified, road_now()));
  const JsonValue& envelope =
      *testing::signed_payload(verified->bundle).find("credential_target_envelope");
  // Opening the envelope uses the floor that verification returned, together with the test key's
  // name and its key store.
  auto opened = decrypt_credential_target_envelope(envelope, verified->envelope_floor,
                                                   testing::TestCredentialKey::kName, keys,
                                                   road_validators().secret_payload);
  ASSERT_TRUE(opened) << opened.error();
  // Searches the decrypted secret for the script's password, which proves that the plaintext came
  // through and not just that decryption reported success.
  EXPECT_EQ(opened->materials.begin()->second.secret.view().find("python-password") !=
                std::string_view::npos,
            true);
}

}  // namespace
}  // namespace tessaryn::delivery
