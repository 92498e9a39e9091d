#pragma once

// Opening one member of a verified catalog bundle: its credential envelope
// unwrapped with the device credential key and decrypted, the secret payload
// checked against the envelope header, the manifest and its execution
// variant, and the bundle recorded in the protected journal in one
// replacement of the whole record. Every secret buffer is wiped on every road.

#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/secret.h"
#include "delivery/catalog/bundle_verification.h"
#include "delivery/catalog/bundle_verifier.h"
#include "journal/clock_random.h"
#include "journal/cng_keys.h"
#include "journal/protected_journal.h"
#include "json/value.h"
#include "runtime/render.h"

namespace tessaryn::delivery::catalog {

// An opened member's credentials; `secret_json` (the canonical secret
// payload) is wiped whenever the record is released.
struct OpenedMemberCredentials {
  std::string member_id;
  std::string transport;
  crypto::SecretString secret_json;
};

Result<OpenedMemberCredentials> open_managed_member_credentials(
    const ManagedBundleVerifier& verifier, const VerifiedManagedBundle& bundle,
    std::string_view member_id, journal::ProtectedJournal& journal,
    journal::CredentialKeyStore& key_store, const journal::Clock& clock);

// The member object of the one connection manifest that lists the member.
Result<const json::JsonValue*> find_bundle_manifest_member(const json::JsonValue& payload,
                                                           std::string_view member_id);

// The payload's profile fits the member's transport, execution variant and
// credential contract.
Result<void> check_member_profile_variant(const json::JsonValue& member,
                                          const json::JsonValue& profile);

// Removes the map's records of the binding, device and installation.
void remove_scope_records(json::JsonObject& map, std::string_view account_device_binding_id,
                          std::string_view device_id, std::string_view installation_id);

// The renderer's secret payload of an opened member; the input is released
// (and its secret wiped) on every road.
Result<runtime::RenderSecretPayload> build_member_secret_payload(OpenedMemberCredentials opened);

}  // namespace tessaryn::delivery::catalog
