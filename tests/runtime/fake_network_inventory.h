/*
 * Lets tests of code that asks for interfaces and adapters run without the machine's real ones.
 * The fake hands out what its public fields hold and notes some of the calls; the handle passes
 * calls on to it, so a test can give the handle away and still change answers and read the notes.
 */
#pragma once

// An inventory whose every answer a test sets by hand, faults included.

#include <vector>

#include "platform/network_inventory.h"

namespace tessaryn::runtime::testing {

class FakeNetworkInventory final : public platform::NetworkInventory {
 public:
  // One answer for every destination; assigning a failure to the field makes the call fail.
  Result<std::uint32_t> best = 7;
  Result<std::vector<platform::InterfaceRow>> table = std::vector<platform::InterfaceRow>{};
  Result<std::vector<platform::Adapter>, platform::AdapterInventoryFailure> inventory =
      std::vector<platform::Adapter>{};
  std::vector<std::array<std::uint8_t, 4>> asked;  // destinations of best_interface
  int table_reads = 0;

  Result<std::uint32_t> best_interface(std::array<std::uint8_t, 4> destination) override {
    asked.push_back(destination);
    return best;
  }
  Result<std::vector<platform::InterfaceRow>> interface_table() override {
    ++table_reads;
    return table;
  }
  Result<std::vector<platform::Adapter>, platform::AdapterInventoryFailure> adapters() override {
    return inventory;
  }
};

// Non-owning handle for code that takes ownership of its inventory.
class InventoryHandle final : public platform::NetworkInventory {
 public:
  explicit InventoryHandle(platform::NetworkInventory& target) : target_(target) {}
  Result<std::uint32_t> best_interface(std::array<std::uint8_t, 4> d) override {
    return target_.best_interface(d);
  }
  Result<std::vector<platform::InterfaceRow>> interface_table() override {
    return target_.interface_table();
  }
  Result<std::vector<platform::Adapter>, platform::AdapterInventoryFailure> adapters() override {
    return target_.adapters();
  }

 private:
  // Only a reference: the target must outlive the handle and whatever owns the handle.
  platform::NetworkInventory& target_;
};

}  // namespace tessaryn::runtime::testing
