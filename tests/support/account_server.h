#pragma once

// The account server's side of a credential key registration, for tests: the
// ids it makes ("chl_", "apr_", "key_", "adb_", "ilg_", "trs_"), the proof
// challenge for a pending key (a 32-byte secret encrypted to the key's
// SubjectPublicKeyInfo with RSA-OAEP SHA-256 by OpenSSL, the proof context)
// and the register receipt that follows an accepted proof. Payloads only;
// the keyset signature goes around them separately.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "json/value.h"

namespace tessaryn::testing {

using ChallengeSecret = std::array<std::uint8_t, 32>;

// RSA-OAEP (SHA-256, MGF1-SHA-256, no label) of the bytes to the DER key.
std::vector<std::uint8_t> encrypt_to_public_key(
    std::span<const std::uint8_t> subject_public_key_info, std::span<const std::uint8_t> plaintext);

// "YYYY-MM-DDTHH:MM:SSZ" of `at` moved by whole seconds.
std::string timestamp_at(DateTime at, std::int64_t seconds = 0);

// What the server assigns when the owner approves a pending key.
struct Registration {
  std::string device_id;
  std::string installation_id;
  std::string pending_key_handle;
  std::string public_key_sha256;
  std::vector<std::uint8_t> public_key;   // SubjectPublicKeyInfo DER
  std::string owner_approval_id;          // "apr_"
  std::string account_device_binding_id;  // "adb_"
  std::string installation_lineage_id;    // "ilg_"
  std::string key_id;                     // "key_"
};

class AccountServer {
 public:
  // A prefix and 22 characters of 16 fresh random bytes.
  static std::string new_id(std::string_view prefix);

  // The owner approves the pending key entry (a begin or refresh answer):
  // fresh approval, binding, lineage and key ids.
  static Registration approve(const json::JsonValue& pending_entry);

  // A challenge payload issued at `issued_at`, expiring 300 s later, with a
  // fresh "chl_" id, the secret encrypted to the registration's key.
  static json::JsonValue challenge_payload(const Registration& registration, DateTime issued_at,
                                           const ChallengeSecret& secret);
  // The proof context of a challenge payload, as the server MACs it.
  static json::JsonValue proof_context(const json::JsonValue& challenge_payload);

  // The register receipt of an accepted proof, issued at `issued_at`,
  // expiring 300 s later, with a fresh "trs_" transition id.
  static json::JsonValue register_receipt_payload(const json::JsonValue& challenge_payload,
                                                  DateTime issued_at);
};

}  // namespace tessaryn::testing
