#pragma once

// The members of a managed connection in the order `connect_managed` tries
// them, and the failures after which it moves on to the next one.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ipc/enums.h"

namespace tessaryn::delivery {

enum class RetryableFailure {
  connect_timeout,
  handshake_timeout,
  network_unreachable,
  remote_unavailable,
  engine_start_failed,
  early_transport_failure,
};

struct ManagedMemberAttempt {
  std::string member_id;
  std::set<RetryableFailure> retryable_failures;
  ipc::TransportKind transport = ipc::TransportKind::naive;
};

struct ManagedConnectionPlan {
  std::vector<ManagedMemberAttempt> members;
  std::uint64_t max_attempts = 0;
};

}  // namespace tessaryn::delivery
