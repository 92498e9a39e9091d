// Enrollment handoff consumption: a handoff is used once, whatever the
// outcome, and its capability passes only while it names the journal's
// enrollment completion anchor, the package still measures the same and
// neither the handoff nor the admitted response has expired.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admission/admission_values.h"
#include "admission/handoff_consumption.h"
#include "admission_responses.h"
#include "device_journal.h"
#include "journal_fixture.h"

namespace tessaryn::admission {
namespace {

using json::JsonValue;
using testing::DeviceJournal;
using F = testing::JournalFixture;

// Each test starts from a Consumption whose journal document, capability, handoff and fake package
// measurement all agree, then breaks at most one of them. offer() copies the handoff and
// capability into the pending map, and consume() hands that map, the document and the fake clock
// to consume_enrollment_handoff. Edits to the handoff or the capability must therefore come before
// offer(), while the document, clock and measurement are still shared when consume() runs. The
// checks cover the returned capability or error code, what is left in the pending map, and how
// often the package was measured.
constexpr std::string_view kHandoff = "reh_AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kNow = "2026-06-01T12:00:00Z";

// The result is a reference into the document, so the document must outlive it. The first anchor
// of kind enrollment wins, and a document without one throws instead of giving a test a wrong
// anchor.
const JsonValue& enrollment_anchor(const JsonValue& document) {
  for (const json::JsonMember& entry :
       document.find("journal_record")->find("rollout_admission_completion_anchors")->as_object()) {
    if (entry.value.find("requested_kind")->as_string() == "enrollment") return entry.value;
  }
  throw std::runtime_error("no enrollment anchor");
}

// A journal with an enrollment anchor, and a handoff whose capability names
// it, live for another minute, of the package the fake measures.
struct Consumption {
  Consumption()
      : admission(
            build_rollout_admission_validators(std::make_unique<testing::FakePackageIdentity>())
                .value()) {
    // The document has to be staged before the anchor is looked up, because everything below is
    // copied from that anchor to keep the capability and journal in agreement.
    document = DeviceJournal::stage_document(DeviceJournal::Stage::kEnrollmentFloor);
    const JsonValue& anchor = enrollment_anchor(document);
    capability = JsonValue(json::JsonObject());
    for (const std::string_view name : {"account_id_hash", "device_id", "installation_id",
                                        "package_identity_digest", "response_digest"}) {
      F::set(capability, {name}, json::clone_json_value(*anchor.find(name)));
    }
    // The digest is taken from the anchor as it stands in the document, so this capability names
    // that anchor and no other.
    F::set(capability, {"completion_anchor_digest"}, JsonValue(testing::value_digest(anchor)));
    // Four minutes later than the handoff's own expiry of 12:01:00, so a row that moves the clock
    // to 12:01:00 is refused for the handoff and not for the response.
    F::set(capability, {"response_expires_at"}, JsonValue("2026-06-01T12:05:00Z"));
    // A clone, so a row that later edits the fake's identity makes the measurement differ from
    // what the capability holds.
    F::set(capability, {"package_identity"}, json::clone_json_value(*identity().identity));
    handoff.handoff_id = std::string(kHandoff);
    handoff.device_id = "device-1";
    handoff.account_id_hash = std::string(anchor.find("account_id_hash")->as_string());
    handoff.response_digest = std::string(anchor.find("response_digest")->as_string());
    handoff.expires_at = parse_rfc3339("2026-06-01T12:01:00Z").value();
  }

  // The cast holds only while the provider is the fake installed by the constructor; after a row
  // resets the provider this must not be called.
  testing::FakePackageIdentity& identity() {
    return static_cast<testing::FakePackageIdentity&>(*admission.package_identity_provider);
  }
  // The map key stays kHandoff even when a row has changed handoff.handoff_id, which is how an
  // entry that carries another id than its key is made. The capability is cloned, so the fixture's
  // own copy remains for comparison afterwards.
  void offer() {
    PendingEnrollmentHandoff entry = handoff;
    entry.enrollment_capability = json::clone_json_value(capability);
    admission.pending_enrollment_handoffs.insert_or_assign(std::string(kHandoff), std::move(entry));
  }
  Result<JsonValue> consume(std::string_view device_id = "device-1",
                            std::string_view id = kHandoff) {
    return consume_enrollment_handoff(admission, document, device_id, id, clock);
  }

  RolloutAdmissionValidators admission;
  JsonValue document;
  JsonValue capability;
  PendingEnrollmentHandoff handoff;
  testing::FakeClock clock{std::string(kNow)};
};

// Folds success into the text "ok", so that one string column in a table can state either result.
std::string outcome(const Result<JsonValue>& result) { return result ? "ok" : result.error(); }

TEST(HandoffConsumption, AValidHandoffGivesItsCapabilityOnce) {
  Consumption c;
  c.offer();
  EXPECT_EQ(c.consume().value(), c.capability);
  EXPECT_TRUE(c.admission.pending_enrollment_handoffs.empty());
  // Checked before the second call, so the count is that of the accepted consumption alone: one
  // measurement.
  EXPECT_EQ(c.identity().reads, 1);
  EXPECT_EQ(outcome(c.consume()), kEnrollmentHandoffInvalid);
}

// Every row edits before offer(), so an edit may reach any part of the fixture. The first row is
// the accepted near side of the expiry edge: with expiry at 12:01:00, a clock of 12:00:59 gives
// "ok" and 12:01:00 itself is refused.
TEST(HandoffConsumption, EachRefusalConsumesTheHandoff) {
  struct Row {
    const char* what;
    std::function<void(Consumption&)> edit;
    std::string_view device_id;
    std::string_view code;
  };
  // Forty-three characters, as long as a digest, so these rows test a differing value and not a
  // wrong length. The rows capture it by reference, so it must be declared before them.
  const std::string changed_digest = [] {
    std::string text(43, 'd');
    text.back() = 'e';
    return text;
  }();
  const std::vector<Row> rows = {
      {"one second before the handoff's expiry",
       [](Consumption& c) { c.clock.set("2026-06-01T12:00:59Z"); }, "device-1", "ok"},
      {"another device", nullptr, "device-2", kEnrollmentHandoffInvalid},
      {"at the handoff's expiry", [](Consumption& c) { c.clock.set("2026-06-01T12:01:00Z"); },
       "device-1", kEnrollmentHandoffInvalid},
      {"an entry under another id",
       [](Consumption& c) { c.handoff.handoff_id = "reh_BBBBBBBBBBBBBBBBBBBBBB"; }, "device-1",
       kEnrollmentHandoffInvalid},
      {"no clock", [](Consumption& c) { c.clock.set(std::nullopt); }, "device-1",
       "PROTECTED_STATE_UNAVAILABLE"},
      {"a clock text that does not parse", [](Consumption& c) { c.clock.set("noon"); }, "device-1",
       "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"another package",
       [](Consumption& c) { F::set(*c.identity().identity, {"version"}, JsonValue("0.5.41")); },
       "device-1", kPackageIdentityChanged},
      {"no package measurement", [](Consumption& c) { c.identity().identity.reset(); }, "device-1",
       kPackageIdentityUnavailable},
      {"no package identity provider",
       [](Consumption& c) { c.admission.package_identity_provider.reset(); }, "device-1",
       kPackageIdentityUnavailable},
      {"no journal record", [](Consumption& c) { F::erase(c.document, {"journal_record"}); },
       "device-1", "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
      {"no anchor map",
       [](Consumption& c) {
         // A missing map is reported as unavailable state, unlike the next row, where the map is
         // there but holds no enrollment anchor and the handoff itself is invalid.
         F::erase(F::record(c.document), {"rollout_admission_completion_anchors"});
       },
       "device-1", "PROTECTED_STATE_UNAVAILABLE"},
      {"only a prepare anchor",
       [](Consumption& c) {
         json::JsonObject& anchors =
             F::at(F::record(c.document), {"rollout_admission_completion_anchors"}).as_object();
         for (json::JsonMember& entry : anchors) {
           entry.value.as_object().insert_or_assign("requested_kind", JsonValue("prepare"));
         }
       },
       "device-1", kEnrollmentHandoffInvalid},
      {"an anchor digest one character off",
       [&](Consumption& c) {
         // The last character becomes 'A', or 'B' if it was 'A' already, so the digest always
         // changes and keeps its length.
         std::string digest(c.capability.find("completion_anchor_digest")->as_string());
         digest.back() = digest.back() == 'A' ? 'B' : 'A';
         F::set(c.capability, {"completion_anchor_digest"}, JsonValue(digest));
       },
       "device-1", kEnrollmentHandoffInvalid},
      {"another response digest in the handoff",
       [&](Consumption& c) { c.handoff.response_digest = changed_digest; }, "device-1",
       kEnrollmentHandoffInvalid},
      {"another account in the handoff",
       [&](Consumption& c) { c.handoff.account_id_hash = changed_digest; }, "device-1",
       kEnrollmentHandoffInvalid},
      {"a capability of another installation",
       [](Consumption& c) {
         // The anchor digest still matches here, so the refusal shows that the capability's own
         // members are compared too.
         F::set(c.capability, {"installation_id"}, JsonValue("ins_OtherInstallation00000"));
       },
       "device-1", kEnrollmentHandoffInvalid},
      {"a capability without package identity digest",
       [](Consumption& c) { F::erase(c.capability, {"package_identity_digest"}); }, "device-1",
       kEnrollmentHandoffInvalid},
      {"an admitted response that has expired",
       [](Consumption& c) {
         // Equal to the clock's 12:00:00, which already counts as expired, while the handoff
         // itself has another minute to live.
         F::set(c.capability, {"response_expires_at"}, JsonValue("2026-06-01T12:00:00Z"));
       },
       "device-1", kEnrollmentHandoffInvalid},
      {"a response expiry that is no date-time",
       [](Consumption& c) { F::set(c.capability, {"response_expires_at"}, JsonValue("later")); },
       "device-1", "ROLLOUT_ADMISSION_RESPONSE_INVALID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Consumption c;
    // A row built with nullptr holds an empty std::function, and calling that would throw.
    if (row.edit) row.edit(c);
    c.offer();
    EXPECT_EQ(outcome(c.consume(row.device_id)), row.code);
    EXPECT_TRUE(c.admission.pending_enrollment_handoffs.empty());
    // Puts back a good clock so that the second answer can't be a clock error. The second call
    // also uses device-1, which shows that a refusal for device-2 spends the handoff for its
    // rightful device as well.
    c.clock.set(std::string(kNow));
    EXPECT_EQ(outcome(c.consume()), kEnrollmentHandoffInvalid);
  }
}

TEST(HandoffConsumption, AnUnknownIdLeavesOtherHandoffsWaiting) {
  Consumption c;
  c.offer();
  EXPECT_EQ(outcome(c.consume("device-1", "reh_BBBBBBBBBBBBBBBBBBBBBB")),
            kEnrollmentHandoffInvalid);
  EXPECT_EQ(c.admission.pending_enrollment_handoffs.size(), 1u);
  // An unknown id is refused before the package is measured.
  EXPECT_EQ(c.identity().reads, 0);
}

}  // namespace
}  // namespace tessaryn::admission
