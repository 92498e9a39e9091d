#pragma once

// The credential envelopes of a catalog bundle, checked without decrypting:
// order, binding to the installation and its key, algorithm and use, the
// strict form of the four encrypted fields, the validity window, the
// signature, and generation and revision against the journal's floor.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/datetime.h"
#include "base/result.h"
#include "delivery/catalog/connection_manifests.h"
#include "delivery/catalog/journal_context.h"
#include "json/value.h"

namespace tessaryn::delivery::catalog {

inline constexpr std::size_t kWrappedKeyBytes = 384;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kMaxSealedPayloadBytes = 65536;

struct EnvelopeEntry {
  std::string transport;
  std::uint64_t credential_generation = 0;
};
// Member id -> its envelope's transport and generation.
using EnvelopeIndex = std::unordered_map<std::string, EnvelopeEntry>;

// The new credentialFloor records go into `floors` (discarded by the caller
// on an error).
Result<EnvelopeIndex> verify_credential_envelopes(const json::JsonArray& envelopes,
                                                  const json::JsonValue& keyset_payload,
                                                  const ManagedDeliveryJournalContext& context,
                                                  const DateTime& now, FloorRecords& floors);

}  // namespace tessaryn::delivery::catalog
