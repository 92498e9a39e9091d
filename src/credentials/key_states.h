#pragma once

// The device credential key's lifecycle vocabulary: the states a key record
// passes through, the purposes a pending key serves and the states of an
// installation record, with what the key inventory makes of each state.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace tessaryn::credentials {

inline constexpr std::string_view kCredentialKeyAlgorithm =
    "rsa-oaep-3072-sha256-mgf1-sha256+a256gcm";
inline constexpr std::string_view kPublicKeyFormat = "SPKI-DER";

// Where a key record of the current installation goes in the inventory.
enum class InventorySlot : std::uint8_t {
  kActive,
  kPending,
  // Kept by the journal, never reported (retiring, retired, revoked).
  kIgnored,
  // Work the reconciliation must have finished first: never seen by a reader.
  kUnfinished,
};

struct KeyStateRow {
  std::string_view name;
  InventorySlot slot;
};

// In the journal format's order.
inline constexpr std::array<KeyStateRow, 10> kKeyStates = {{
    {"allocation_pending", InventorySlot::kUnfinished},
    {"pending_owner_approval", InventorySlot::kPending},
    {"pending_rotation_request", InventorySlot::kPending},
    {"pending_proof", InventorySlot::kPending},
    {"active", InventorySlot::kActive},
    {"retiring", InventorySlot::kIgnored},
    {"retired", InventorySlot::kIgnored},
    {"revoked", InventorySlot::kIgnored},
    {"recovery_required", InventorySlot::kActive},
    {"delete_pending", InventorySlot::kUnfinished},
}};

// The row of a `state` member; none when it is missing, no text or unknown.
std::optional<KeyStateRow> find_key_state(const json::JsonValue* state);

enum class KeyPurpose : std::uint8_t { kRegister, kRotate, kRecover };

struct KeyPurposeRow {
  std::string_view name;
  KeyPurpose purpose;
  // The state a new key of this purpose waits in, once its key-store key
  // exists, until its proof.
  std::string_view waiting_state;
  // Rotate and recover replace a key of an existing binding, so their pending
  // record names the binding, the lineage and the key it replaces.
  bool carries_lineage_links;
};

inline constexpr std::array<KeyPurposeRow, 3> kKeyPurposes = {{
    {"register", KeyPurpose::kRegister, "pending_owner_approval", false},
    {"rotate", KeyPurpose::kRotate, "pending_rotation_request", true},
    {"recover", KeyPurpose::kRecover, "pending_owner_approval", true},
}};

std::optional<KeyPurposeRow> find_key_purpose(std::string_view name);

// Installation record states; origins are "fresh" and "reset".
inline constexpr std::string_view kInstallationCurrentUnbound = "current_unbound";
inline constexpr std::string_view kInstallationCurrentBound = "current_bound";
inline constexpr std::string_view kInstallationRetired = "retired";

}  // namespace tessaryn::credentials
