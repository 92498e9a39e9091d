/*
 * Measures traffic as the difference between the running octet counters of one interface and a
 * baseline taken by begin. The interface is chosen once; sample looks it up again by index in a
 * fresh table, so a later route change does not move the measurement. finish samples once more and
 * clears active_, after which sample repeats the stored result until the next begin.
 */
#include "runtime/traffic_meter.h"

#include <algorithm>

namespace tessaryn::runtime {
namespace {

constexpr std::array<std::uint8_t, 4> kRouteProbe{1, 1, 1, 1};

const platform::InterfaceRow* find_row(const std::vector<platform::InterfaceRow>& rows,
                                       std::uint32_t index) {
  auto row = std::ranges::find(rows, index, &platform::InterfaceRow::index);
  return row == rows.end() ? nullptr : &*row;
}

// Counters that restart below the baseline read 0 until they pass it again.
std::uint64_t since(std::uint64_t now, std::uint64_t baseline) {
  // With a baseline of 1000, a reading of 1500 gives 500 and a reading of 400 gives 0, where plain
  // unsigned subtraction would wrap to a huge number.
  return now < baseline ? 0 : now - baseline;
}

}  // namespace

TrafficCounters InterfaceTrafficMeter::begin() {
  has_interface_ = false;
  baseline_in_octets_ = 0;
  baseline_out_octets_ = 0;
  active_ = true;

  auto best = inventory_->best_interface(kRouteProbe);
  // Index 0 stands for no interface, so a failed lookup leaves has_interface_ false.
  const std::uint32_t index = best ? *best : 0;
  auto rows = inventory_->interface_table();
  TrafficCounters counters;
  if (rows && index != 0) {
    if (const auto* row = find_row(*rows, index)) {
      has_interface_ = true;
      interface_index_ = index;
      baseline_in_octets_ = row->in_octets;
      baseline_out_octets_ = row->out_octets;
      counters.traffic_available = row->oper_status == platform::OperStatus::kUp;
    }
  }
  last_counters_ = counters;
  return last_counters_;
}

TrafficCounters InterfaceTrafficMeter::sample() {
  if (!active_) return last_counters_;
  if (!has_interface_) {
    last_counters_.traffic_available = false;
    return last_counters_;
  }
  auto rows = inventory_->interface_table();
  if (!rows) {
    // The byte counts of the last good reading stay; only the flag drops.
    last_counters_.traffic_available = false;
    return last_counters_;
  }
  if (const auto* row = find_row(*rows, interface_index_)) {
    last_counters_.rx_bytes = since(row->in_octets, baseline_in_octets_);
    last_counters_.tx_bytes = since(row->out_octets, baseline_out_octets_);
    last_counters_.traffic_available = row->oper_status == platform::OperStatus::kUp;
  } else {
    last_counters_.traffic_available = false;
  }
  return last_counters_;
}

TrafficCounters InterfaceTrafficMeter::finish() {
  auto counters = sample();
  active_ = false;
  return counters;
}

}  // namespace tessaryn::runtime
