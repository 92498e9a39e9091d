#pragma once

// The traffic meter: octets received and sent on the interface that carried
// the route toward 1.1.1.1 when the measurement began. It never fails; every
// problem shows as traffic_available false.

#include <cstdint>
#include <memory>

#include "platform/network_inventory.h"

namespace tessaryn::runtime {

struct TrafficCounters {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  bool traffic_available = false;

  bool operator==(const TrafficCounters&) const = default;
};

class TrafficMeter {
 public:
  virtual ~TrafficMeter() = default;
  // Chooses the interface and takes the baseline; counters start at 0.
  virtual TrafficCounters begin() = 0;
  // The octets of the chosen interface since begin.
  virtual TrafficCounters sample() = 0;
  // One last sample; until the next begin every sample repeats it.
  virtual TrafficCounters finish() = 0;
};

class InterfaceTrafficMeter final : public TrafficMeter {
 public:
  explicit InterfaceTrafficMeter(std::unique_ptr<platform::NetworkInventory> inventory)
      : inventory_(std::move(inventory)) {}

  TrafficCounters begin() override;
  TrafficCounters sample() override;
  TrafficCounters finish() override;

 private:
  std::unique_ptr<platform::NetworkInventory> inventory_;
  bool has_interface_ = false;
  std::uint32_t interface_index_ = 0;
  TrafficCounters last_counters_;
  std::uint64_t baseline_in_octets_ = 0;
  std::uint64_t baseline_out_octets_ = 0;
  bool active_ = false;
};

}  // namespace tessaryn::runtime
