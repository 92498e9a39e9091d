/*
 * Builds the envelopes, bundle floors, freshness completions, responses and receipts of a managed
 * credential delivery, and a device whose journal they fit. Everything is computed from a few
 * numbers: times are second offsets from one fixed epoch, and digests come from canonical JSON or
 * short labels, so the same arguments give the same values. The identifiers come from
 * JournalFixture, which ties the documents to its baseline record. The response builders assemble
 * the smaller builders' output, and the receipts take their bundle ids and digests from the same
 * floors. ManagedTargetDevice plants a slot first and then opens the material store; tests that
 * need only a document can use read_only_journal.
 */
#include "managed_target_scenario.h"

#include <stdexcept>

#include <fmt/format.h>

#include "delivery/scope_keys.h"
#include "delivery/target_authority.h"
#include "journal_fixture.h"
#include "json/canonical.h"

namespace tessaryn::testing {

namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;
using F = JournalFixture;

// Base of every time built here: instant(60) is one minute after it. No clock is read, so digests
// over documents that hold times repeat from run to run.
constexpr std::int64_t kEpoch = 1767225600;  // 2026-01-01T00:00:00Z

// Being noreturn, it lets callers use a result straight after their check, with no return of their
// own on the failing branch.
[[noreturn]] void scenario_fault(std::string_view what) {
  throw std::logic_error(fmt::format("managed target scenario: {}", what));
}

// Hashes the canonical text of a JSON value; a value that has no canonical form ends the scenario
// with an exception.
std::string digest(const JsonValue& value) {
  auto canonical = json::canonical_json(value);
  if (!canonical) scenario_fault(canonical.error());
  return json::sha256_base64url(*canonical);
}

// Hashes the label's own bytes, not a JSON string. Builders that need the same digest must
// therefore spell the label identically, as the two uses of "subject-1" do.
std::string digest_text(std::string_view label) { return json::sha256_base64url(label); }

void put(JsonObject& object, std::string_view name, std::string_view text) {
  object.insert_or_assign(name, JsonValue(text));
}

// The same four identifiers are assigned to the envelope floor and target response and listed in
// the bundle floor; change them together or the documents stop describing one installation.
void put_scope(JsonObject& object) {
  put(object, "account_device_binding_id", F::kBinding);
  put(object, "installation_lineage_id", F::kLineage);
  put(object, "device_id", F::kDevice);
  put(object, "installation_id", F::kInstallation);
}

// Zero padding keeps the id's length constant up to eight digits: revision 7 gives
// "bnd_BundleRevision00000007".
std::string bundle_id(std::uint64_t revision) {
  return fmt::format("bnd_BundleRevision{:08d}", revision);
}

// Takes the floor from the baseline, so responses and receipts carry the one a baseline journal
// already holds. The clone is needed because the slot it is read from dies on return.
JsonValue keyset_floor() {
  JsonValue slot = F::baseline();
  return json::clone_json_value(F::at(F::record(slot), {"profile_keyset_floor"}));
}

// Only the second target follows the revision; the first stays at generation 1. Revision 3 gives
// "gen_GenerationRevision0003" with number 3, so raising the revision acts as a change of one
// credential out of two.
std::vector<delivery::TargetGeneration> generations(std::uint64_t revision) {
  return {{"ctg_AAAAAAAAAAAAAAAAAAAAAA", "ssh_password", "ssh-password-v2",
           "gen_AAAAAAAAAAAAAAAAAAAAAA", 1},
          {"ctg_BBBBBBBBBBBBBBBBBBBBBB", "socks5_user_pass", "socks5-user-pass-v2",
           fmt::format("gen_GenerationRevision{:04d}", revision), revision}};
}

// Both the envelope header and the floor's generations digest use this array, so its order and
// contents must stay the same for the two to agree.
JsonValue generations_json(std::uint64_t revision) {
  JsonArray array;
  for (const auto& generation : generations(revision)) {
    array.emplace_back(delivery::target_generation_json(generation));
  }
  return JsonValue(std::move(array));
}

// Nests the payload at signed_transcript.payload, the shape shared by the target and transition
// bundles.
JsonValue payload_document(JsonObject payload) {
  JsonObject transcript;
  transcript.insert_or_assign("payload", JsonValue(std::move(payload)));
  JsonObject document;
  document.insert_or_assign("signed_transcript", JsonValue(std::move(transcript)));
  return JsonValue(std::move(document));
}

}  // namespace

DateTime instant(std::int64_t seconds) { return date_time_from_unix(kEpoch + seconds).value(); }

std::string time_text(std::int64_t seconds) { return format_rfc3339_utc(instant(seconds)).value(); }

// The envelope id is the same for all arguments; what tells two envelopes apart is the issue time,
// the generations, the ciphertext and the profile list. Zero profiles gives an empty array.
JsonValue test_envelope(std::int64_t issued, std::uint64_t revision, std::size_t profiles) {
  JsonArray profile_list;
  for (std::size_t i = 0; i < profiles; ++i) {
    JsonObject profile;
    put(profile, "profile_id", fmt::format("prf_Profile{:03d}", i));
    put(profile, "profile_label", fmt::format("Profile {}", i));
    profile_list.emplace_back(std::move(profile));
  }
  JsonObject plan;
  put(plan, "account_subject", "subject-1");
  plan.insert_or_assign("profiles", JsonValue(std::move(profile_list)));
  JsonObject header;
  put(header, "envelope_id", "env_AAAAAAAAAAAAAAAAAAAAAA");
  put(header, "issued_at", time_text(issued));
  header.insert_or_assign("credential_target_plan", JsonValue(std::move(plan)));
  header.insert_or_assign("target_generations", generations_json(revision));
  JsonObject transcript;
  transcript.insert_or_assign("protected", JsonValue(std::move(header)));
  // The label holds the issue time and the revision but not the profile count, so envelopes
  // differing only in profiles share this text and differ in their plan.
  put(transcript, "ciphertext", digest_text(fmt::format("ciphertext {} {}", issued, revision)));
  put(transcript, "signing_key_id", "psk_AAAAAAAAAAAAAAAAAAAAAA");
  JsonObject envelope;
  envelope.insert_or_assign("schema_version", JsonValue::from_u64(2));
  envelope.insert_or_assign("signed_transcript", JsonValue(std::move(transcript)));
  put(envelope, "signature",
      "ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss");
  return JsonValue(std::move(envelope));
}

// Pass the same issue time and revision that built the envelope. They are not read back from it,
// so other values give a floor whose times or generations disagree with the document it digests.
delivery::TargetEnvelopeFloor test_envelope_floor(const JsonValue& envelope, std::int64_t issued,
                                                  std::uint64_t revision) {
  delivery::TargetEnvelopeFloor floor;
  floor.account_device_binding_id = F::kBinding;
  floor.installation_lineage_id = F::kLineage;
  floor.device_id = F::kDevice;
  floor.installation_id = F::kInstallation;
  // Digest of the account_subject that test_envelope writes into the plan; the two literals must
  // match.
  floor.credential_target_account_subject_digest = digest_text("subject-1");
  floor.recipient_key_id = F::kKeyId;
  floor.algorithm = "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm";
  floor.allowed_platform = "windows";
  const JsonValue* plan =
      envelope.find("signed_transcript")->find("protected")->find("credential_target_plan");
  // Covers the plan alone, so it stays equal when an envelope is reissued with the same profiles,
  // while envelope_digest changes with the issue time.
  floor.credential_target_plan_digest = digest(*plan);
  floor.target_generations_digest = digest(generations_json(revision));
  floor.target_generations = generations(revision);
  floor.envelope_id = "env_AAAAAAAAAAAAAAAAAAAAAA";
  floor.envelope_digest = digest(envelope);
  floor.issued_at = instant(issued);
  // For an envelope issued at 0 the limits fall at 43200, 86400 and 345600 seconds: refresh after
  // 12 hours, expiry after 24, offline grace until 96.
  floor.refresh_after = instant(issued + 12 * 3600);
  floor.expires_at = instant(issued + 24 * 3600);
  floor.offline_grace_until = instant(issued + 96 * 3600);
  return floor;
}

// Depends on the revision alone, which lets a receipt name a bundle without having its response.
// The initialisers are positional, and the payload digest comes before the bundle digest; both are
// strings, so swapping them would still compile.
delivery::BundleFloor test_bundle_floor(std::uint64_t revision) {
  return {std::string(F::kBinding),
          std::string(F::kLineage),
          std::string(F::kDevice),
          std::string(F::kInstallation),
          bundle_id(revision),
          revision,
          digest_text(fmt::format("bundle payload {}", revision)),
          digest_text(fmt::format("bundle {}", revision))};
}

// The request id, nonce and proof digest all derive from proof_issued, so a different proof time
// means a different request and the same time repeats it. With proof_issued 120 the id is
// "pfr_RequestNumber000000120" and the proof expires at 180. The completion time is not held to
// that window; the caller chooses it.
JsonValue freshness_completion(std::uint64_t revision, std::int64_t proof_issued,
                               std::int64_t completed) {
  JsonObject completion;
  completion.insert_or_assign("schema_version", JsonValue::from_u64(1));
  put_scope(completion);
  put(completion, "request_id", fmt::format("pfr_RequestNumber{:09d}", proof_issued));
  put(completion, "request_nonce", digest_text(fmt::format("nonce {}", proof_issued)));
  put(completion, "request_authority_digest", digest_text("request authority"));
  put(completion, "bundle_id", bundle_id(revision));
  completion.insert_or_assign("bundle_revision", JsonValue::from_u64(revision));
  put(completion, "bundle_digest", test_bundle_floor(revision).bundle_digest);
  put(completion, "freshness_proof_digest", digest_text(fmt::format("proof {}", proof_issued)));
  put(completion, "freshness_proof_issued_at", time_text(proof_issued));
  put(completion, "freshness_proof_expires_at", time_text(proof_issued + 60));
  put(completion, "completed_at", time_text(completed));
  return JsonValue(std::move(completion));
}

// Verified for 15 minutes and cacheable for 24 hours. In target_response both count from the
// envelope's issue time, so the cache ends at the moment the envelope expires.
JsonValue client_capabilities(std::int64_t issued) {
  JsonObject capabilities;
  put(capabilities, "issued_at", time_text(issued));
  put(capabilities, "verified_until", time_text(issued + 900));
  put(capabilities, "cache_until", time_text(issued + 86400));
  put(capabilities, "execution", "target-only");
  return JsonValue(std::move(capabilities));
}

delivery::VerifiedTargetResponse target_response(std::uint64_t bundle_revision,
                                                 const ResponseTimes& times,
                                                 std::string_view delivery_mode,
                                                 bool envelope_unchanged) {
  // One envelope feeds both the floor and the payload, so the floor's digests match the document
  // that is delivered.
  const JsonValue envelope = test_envelope(times.envelope_issued, times.generation_revision);
  delivery::VerifiedTargetResponse response;
  response.account_device_binding_id = F::kBinding;
  response.installation_lineage_id = F::kLineage;
  response.device_id = F::kDevice;
  response.installation_id = F::kInstallation;
  response.bundle_floor = test_bundle_floor(bundle_revision);
  response.envelope_floor =
      test_envelope_floor(envelope, times.envelope_issued, times.generation_revision);
  response.credential_target_plan_digest = response.envelope_floor.credential_target_plan_digest;
  response.credential_target_envelope_digest = response.envelope_floor.envelope_digest;
  response.profile_keyset_floor = keyset_floor();
  JsonObject payload;
  put(payload, "transition_id", F::kTransition);
  payload.insert_or_assign("client_capabilities", client_capabilities(times.envelope_issued));
  payload.insert_or_assign("credential_target_envelope", json::clone_json_value(envelope));
  put(payload, "server_time", time_text(times.server_time));
  response.bundle = payload_document(std::move(payload));
  response.freshness_completion =
      freshness_completion(bundle_revision, times.proof_issued, times.completed);
  response.delivery_mode = delivery_mode;
  // Only the enforced mode raises the minimum. With "envelope_prepared" the minimum stays
  // "legacy_plaintext", the mode rollback_receipt returns to.
  response.minimum_delivery_mode =
      delivery_mode == "envelope_enforced" ? "envelope_enforced" : "legacy_plaintext";
  // Taken from the caller as given; nothing is compared with an earlier envelope here.
  response.envelope_unchanged = envelope_unchanged;
  return response;
}

// Carries no envelope and leaves the response's scope identifiers unassigned. Its capabilities are
// issued at offset 0 whatever the proof time, so they are verified only until 900.
delivery::VerifiedTransitionResponse transition_response(std::uint64_t bundle_revision,
                                                         std::int64_t proof_issued,
                                                         std::int64_t completed) {
  delivery::VerifiedTransitionResponse response;
  response.bundle_floor = test_bundle_floor(bundle_revision);
  response.profile_keyset_floor = keyset_floor();
  JsonObject payload;
  payload.insert_or_assign("client_capabilities", client_capabilities(0));
  response.bundle = payload_document(std::move(payload));
  response.freshness_completion = freshness_completion(bundle_revision, proof_issued, completed);
  return response;
}

// Names the bundle of the given response, so the receipt follows its revision. A lifetime of zero
// or less gives a receipt that expires no later than it was prepared.
delivery::VerifiedDeliveryReceipt prepare_receipt(const delivery::VerifiedTargetResponse& response,
                                                  std::int64_t prepared, std::int64_t lifetime) {
  JsonObject payload;
  put(payload, "schema", "tessaryn.managed-delivery-prepare-receipt");
  put(payload, "transition_id", F::kTransition);
  put(payload, "device_id", F::kDevice);
  put(payload, "previous_mode", "legacy_plaintext");
  put(payload, "prepared_mode", "envelope_prepared");
  put(payload, "prepared_bundle_id", response.bundle_floor.bundle_id);
  // The receipts use the payload digest, not bundle_digest, which the freshness completion uses.
  put(payload, "prepared_bundle_digest", response.bundle_floor.bundle_payload_digest);
  put(payload, "prepared_at", time_text(prepared));
  put(payload, "expires_at", time_text(prepared + lifetime));
  JsonValue value(std::move(payload));
  // Braced initialisers are evaluated left to right, so the digest is taken before the value is
  // moved away. The other receipts rely on the same order.
  return {digest(value), std::move(value), keyset_floor()};
}

// The two revisions may differ: staged 7 and committed 8 describes a device that prepared one
// bundle and was delivered a later one. For the prepared members to match prepare_receipt,
// staged_revision must be the revision of that receipt's response.
delivery::VerifiedDeliveryReceipt commit_receipt(std::uint64_t staged_revision,
                                                 std::uint64_t committed_revision,
                                                 std::int64_t committed) {
  const delivery::BundleFloor staged = test_bundle_floor(staged_revision);
  const delivery::BundleFloor delivered = test_bundle_floor(committed_revision);
  JsonObject payload;
  put(payload, "schema", "tessaryn.managed-delivery-commit-receipt");
  put(payload, "transition_id", F::kTransition);
  put(payload, "device_id", F::kDevice);
  put(payload, "previous_mode", "envelope_prepared");
  put(payload, "committed_mode", "envelope_enforced");
  put(payload, "prepared_bundle_id", staged.bundle_id);
  put(payload, "prepared_bundle_digest", staged.bundle_payload_digest);
  put(payload, "committed_bundle_id", delivered.bundle_id);
  put(payload, "committed_bundle_digest", delivered.bundle_payload_digest);
  put(payload, "committed_at", time_text(committed));
  JsonValue value(std::move(payload));
  return {digest(value), std::move(value), keyset_floor()};
}

// Unlike the other two receipts, this one carries a schema version, an idempotency key and the
// full scope. The bundle it abandons is the staged one.
delivery::VerifiedRollbackReceipt rollback_receipt(std::uint64_t staged_revision,
                                                   std::int64_t committed) {
  const delivery::BundleFloor staged = test_bundle_floor(staged_revision);
  JsonObject payload;
  put(payload, "schema", "tessaryn.managed-delivery-rollback-receipt");
  payload.insert_or_assign("schema_version", JsonValue::from_u64(1));
  put(payload, "idempotency_key", "rollback-1");
  put(payload, "transition_id", F::kTransition);
  put_scope(payload);
  put(payload, "previous_mode", "envelope_prepared");
  put(payload, "committed_mode", "legacy_plaintext");
  put(payload, "abandoned_bundle_id", staged.bundle_id);
  put(payload, "abandoned_bundle_digest", staged.bundle_payload_digest);
  put(payload, "committed_at", time_text(committed));
  JsonValue value(std::move(payload));
  return {digest(value), std::move(value), keyset_floor()};
}

// Turns the baseline into a device that is bound but has no delivery yet. The installation, its
// key and the keyset floor are untouched and the envelope floors go entirely, so none of the
// digests that refresh_digests recomputes become stale.
JsonValue bound_device_slot() {
  JsonValue slot = F::baseline();
  for (const std::string_view map :
       {"credential_target_envelope_floors", "managed_online_freshness_completions",
        "credential_target_delivery_anchors"}) {
    F::erase(slot, {"journal_record", map});
  }
  // These maps stay in the record as empty objects, whereas the ones above are removed as members.
  for (const std::string_view map : {"bundle_floors", "delivery_records", "staged_bundles"}) {
    F::set(slot, {"journal_record", map}, JsonValue(JsonObject{}));
  }
  return slot;
}

// Works on a clone, so the caller's slot stays its own. The sequence is read from the record,
// which keeps the journal's number equal to its document's.
journal::ProtectedJournal read_only_journal(const JsonValue& slot) {
  return JournalFactory::make(
      journal::JournalState{json::clone_json_value(slot),
                            nullptr,
                            nullptr,
                            slot.find("journal_record")->find("sequence")->as_number().as_u64(),
                            F::contract(),
                            journal::JournalSlotId::kA,
                            false,
                            {}});
}

ManagedTargetDevice::ManagedTargetDevice() : ManagedTargetDevice(bound_device_slot()) {}

// A store that fails to open throws here, so no device exists without one.
ManagedTargetDevice::ManagedTargetDevice(const JsonValue& slot) {
  device_.plant(slot);
  auto store = journal::open_target_material_store();
  if (!store) scenario_fault(store.error().why);
  store_ = std::move(*store);
}

const std::string& ManagedTargetDevice::scope_key() const { return F::kScopeKey; }

// Returns what the authority check yields for this scope and throws if the check fails. A test
// that expects inconsistent records must call the check itself.
std::string ManagedTargetDevice::digest() const {
  auto value = delivery::check_target_authority_records(document(), scope_key());
  if (!value) scenario_fault(value.error());
  return *value;
}

// The appended path has no leading slash on purpose: joining an absolute path would discard the
// machine's root and point at the real system folder.
std::filesystem::path ManagedTargetDevice::material_folder() const {
  return device_.machine().root() / "var/lib/Tessaryn/state/target-material";
}

// Gives file names without their ".json" ending, so "abc.json" becomes "abc", and skips other
// files. The set makes comparisons independent of directory order. The folder must exist, or the
// iterator throws.
std::set<std::string> ManagedTargetDevice::stored_materials() const {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(material_folder())) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".json")) names.insert(name.substr(0, name.size() - 5));
  }
  return names;
}

// Built on the first call and kept until the program ends, so changes one test makes to its
// journal or materials are there for the next. Tests that need a clean start should build their
// own device.
ManagedTargetDevice& shared_managed_target_device() {
  static ManagedTargetDevice device;
  return device;
}

}  // namespace tessaryn::testing
