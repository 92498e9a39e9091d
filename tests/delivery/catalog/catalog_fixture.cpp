/*
 * Prepares a bound device and mints catalog bundles addressed to it, then takes them through
 * verification and the opening of a member. SetUp() copies the device's ids from its journal,
 * exports its public key and fixes the test's time; the builders and the verifying helpers use
 * these values, so it has to run first. A spec becomes a JSON bundle and then compact text, which
 * is the form the verifier takes. Verification and opening can be run in one call or as two
 * separate steps.
 */
#include "catalog_fixture.h"

#include <ctime>
#include <stdexcept>

#include <filesystem>

#include "delivery/catalog/bundle_verification.h"
#include "delivery/catalog/shared_checks.h"
#include "delivery/scope_keys.h"
#include "json/writer.h"
#include "platform/known_folders.h"

namespace tessaryn::delivery::catalog {

// The verifier is built on the first call and shared by the tests of the process. A failed build
// throws, since there would be nothing to return a reference to; the static then stays
// uninitialised and the next call tries again.
const ManagedBundleVerifier& test_verifier() {
  static const ManagedBundleVerifier verifier = [] {
    auto built = build_managed_bundle_verifier();
    if (!built) throw std::runtime_error("no verifier: " + built.error());
    return std::move(*built);
  }();
  return verifier;
}

// The order matters: the context comes from the device's document, the key is looked up by the
// name found in that context, and the scope key is made from the ids just copied. A failed
// assertion ends only this function, so an overriding SetUp() has to check for it.
void CatalogRoadTest::SetUp() {
  device_ = testing::DeviceJournal::copy_at(testing::DeviceJournal::Stage::kBound);
  auto context = read_managed_delivery_journal_context(device_->document());
  ASSERT_TRUE(context) << context.error();
  scope_.account_device_binding_id = context->account_device_binding_id;
  scope_.installation_lineage_id = context->installation_lineage_id;
  scope_.device_id = context->device_id;
  scope_.installation_id = context->installation_id;
  scope_.key_id = context->key_id;
  provider_key_name_ = context->provider_key_name;
  auto key = device_->keys().export_credential_public_key(provider_key_name_);
  // The first test is on the call itself and the second on what it returned, so a call that
  // succeeds without a key also stops here, before the double dereference.
  ASSERT_TRUE(key && *key) << "the bound device has no credential key";
  public_key_ = **key;
  // The time is read once and in whole seconds. Minting and verifying share it, which keeps cases
  // that differ by one second exact.
  now_ = *date_time_from_unix(std::time(nullptr));
  scope_key_ =
      target_scope_key(scope_.account_device_binding_id, scope_.device_id, scope_.installation_id);
}

// A verification error is returned unchanged, so the caller sees the code of whichever step
// failed. The time passed in governs the verification only; the opening uses the device's clock.
Result<OpenedMemberCredentials> CatalogRoadTest::open(std::string_view bundle_text,
                                                      std::string_view member_id,
                                                      const DateTime& at) {
  VerifiedManagedBundle verified =
      TRY(verify_accepted_managed_bundle(test_verifier(), bundle_text, journal(), at));
  return open_managed_member_credentials(test_verifier(), verified, member_id, journal(),
                                         device_->keys(), device_->clock());
}

// For tests that take a valid bundle for granted: a failure throws with its code and ends the test
// instead of being returned.
VerifiedManagedBundle CatalogRoadTest::verified(std::string_view bundle_text) {
  auto result = verify_accepted_managed_bundle(test_verifier(), bundle_text, journal(), now_);
  if (!result) throw std::runtime_error("the bundle does not verify: " + result.error());
  return std::move(*result);
}

// Does not verify again, so a test can change the journal between the two steps or open several
// members of one bundle.
Result<OpenedMemberCredentials> CatalogRoadTest::open_verified(const VerifiedManagedBundle& bundle,
                                                               std::string_view member_id) {
  return open_managed_member_credentials(test_verifier(), bundle, member_id, journal(),
                                         device_->keys(), device_->clock());
}

// A missing map and a map without the scope's entry both give null, so a caller cannot tell them
// apart.
const json::JsonValue* CatalogRoadTest::scope_entry(std::string_view map) const {
  const json::JsonValue* section = record().find(map);
  return section != nullptr ? section->find(scope_key_) : nullptr;
}

// Neither lookup is checked for null, so the journal must already hold the record under this
// device and installation.
const json::JsonValue& CatalogRoadTest::installation() const {
  return *record()
              .find("installation_records")
              ->find(installation_key(scope_.device_id, scope_.installation_id));
}

// Edits a clone, so the device's journal stays as it was. Records are matched by their
// installation_id member and not by their map key.
json::JsonValue CatalogRoadTest::document_with_minimum(
    std::string_view minimum_delivery_mode) const {
  json::JsonValue slot = json::clone_json_value(device_->document());
  json::JsonValue* records =
      slot.as_object().find("journal_record")->as_object().find("installation_records");
  for (json::JsonMember& entry : records->as_object()) {
    if (text_member_is(entry.value, "installation_id", scope_.installation_id))
      entry.value.as_object().insert_or_assign("minimum_delivery_mode",
                                               json::JsonValue(minimum_delivery_mode));
  }
  return slot;
}

// A directory that holds a slot's temporary name keeps a file of that name from being created.
// Both slots are blocked, so a write cannot succeed through the other one. The journal folder must
// exist already, because create_directory does not make parents.
void CatalogRoadTest::break_journal_writes() {
  const auto folder = platform::program_data_folder().value() / "Tessaryn/state/protected-journal";
  std::filesystem::create_directory(folder / "slot-a.tmp");
  std::filesystem::create_directory(folder / "slot-b.tmp");
}

CatalogBundleSpec CatalogRoadTest::spec(BundleMode mode) const {
  CatalogBundleSpec spec;
  spec.bundle.mode = mode;
  spec.bundle.server_time = now_;
  spec.bundle.bundle_id = "bnd_BundleBundleBundleBun0";
  // The bound journal's floor holds keyset version 3.
  spec.bundle.profile_keyset =
      provider_.profiles().sign_keyset(provider_.profiles().keyset_payload(4, now_, 2));
  return spec;
}

// The revision ends the bundle id: 2 gives an id ending in "Bun2", as long as the one from spec().
// A revision of two digits makes the id longer.
CatalogBundleSpec CatalogRoadTest::later_spec(BundleMode mode, std::uint64_t revision) const {
  CatalogBundleSpec later = spec(mode);
  later.bundle.bundle_id = "bnd_BundleBundleBundleBun" + std::to_string(revision);
  later.bundle.bundle_revision = revision;
  // The default connection is added explicitly, because its members must exist here to be given
  // the revision.
  later.connections.push_back(testing::default_catalog_connection());
  for (CatalogMemberSpec& member : later.connections[0].members)
    member.envelope_revision = revision;
  return later;
}

json::JsonValue CatalogRoadTest::bundle(const CatalogBundleSpec& spec) const {
  return provider_.bundle(scope_, public_key_, spec);
}

std::string CatalogRoadTest::text(const CatalogBundleSpec& spec) const {
  return text_of(bundle(spec));
}

std::string CatalogRoadTest::text_of(const json::JsonValue& bundle) {
  return json::to_compact_json(bundle);
}

}  // namespace tessaryn::delivery::catalog
