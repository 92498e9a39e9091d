#pragma once

#include "json/value.h"

namespace tessaryn::bench {

// The fixture's slot document with every map filled as far as the contract
// and the invariants allow together: 1024 credential floors and inventory
// entries, 256 manifest and 64 routing entries each, 8 key records, bundle
// floors and staged bundles, 3 rollout admission stages. The installation,
// delivery and authority maps keep one scope: a valid record holds one
// current installation beside rollout admission, and those maps need one.
json::JsonValue full_journal_slot();

}  // namespace tessaryn::bench
