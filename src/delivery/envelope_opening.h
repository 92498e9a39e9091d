#pragma once

// Opening a credential-target envelope with the device credential key: the
// content key unwrapped through the credential key store, the payload
// decrypted with the canonical protected header as associated data, the
// plaintext accepted only as strict secret JSON in canonical form, then
// judged by the secret payload checks. Key, sealed buffer, plaintext, its
// re-encoding and the parsed value are wiped on every road out.

#include <string_view>

#include "base/result.h"
#include "delivery/floor_records.h"
#include "delivery/target_secret_payload.h"
#include "journal/cng_keys.h"
#include "json/value.h"
#include "schema/validator.h"

namespace tessaryn::delivery {

// "CREDENTIAL_TARGET_DECRYPT_FAILED" for everything up to the canonical
// plaintext, "CREDENTIAL_TARGET_MATERIAL_INVALID" for a header without plan,
// then the secret payload checks' codes.
Result<OpenedTargetPayload> decrypt_credential_target_envelope(
    const json::JsonValue& envelope, const TargetEnvelopeFloor& floor, std::string_view key_name,
    journal::CredentialKeyStore& keys, const schema::Validator& secret_payload_validator);

}  // namespace tessaryn::delivery
