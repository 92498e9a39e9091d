/*
 * Drives the traffic meter against a fake network inventory whose route and interface table the
 * tests rewrite between calls. The meter chooses an interface and notes its counters at begin,
 * reports differences from that baseline at sample, and freezes its last reading at finish. Each
 * expected triple holds bytes in, bytes out and whether the interface was available.
 */
#include "runtime/traffic_meter.h"

#include <gtest/gtest.h>

#include "fake_network_inventory.h"

namespace tessaryn::runtime {
namespace {

using platform::InterfaceRow;
using platform::OperStatus;
using testing::FakeNetworkInventory;

class TrafficMeterTest : public ::testing::Test {
 protected:
  // Interface 7 carries the route and starts at 1000 in and 2000 out, the baseline behind most
  // numbers below. Interface 3 is there to be ignored until a test routes to it.
  TrafficMeterTest() {
    inventory.best = 7;
    inventory.table =
        std::vector<InterfaceRow>{{3, OperStatus::kUp, 5, 5}, {7, OperStatus::kUp, 1000, 2000}};
  }
  // Changes a row that exists and does nothing for an unknown index. The table must hold rows at
  // this point, not a failure.
  void set_row(std::uint32_t index, OperStatus status, std::uint64_t in, std::uint64_t out) {
    for (auto& row : *inventory.table)
      if (row.index == index) row = {index, status, in, out};
  }
  FakeNetworkInventory inventory;
  // Declared after the inventory it is built on, so it is destroyed first.
  InterfaceTrafficMeter meter{std::make_unique<testing::InventoryHandle>(inventory)};
};

using C = TrafficCounters;

TEST_F(TrafficMeterTest, CountsFromTheBaselineOfTheRouteInterface) {
  EXPECT_EQ(meter.begin(), (C{0, 0, true}));
  // The interface is found by asking for the route to 1.1.1.1.
  EXPECT_EQ(inventory.asked.back(), (std::array<std::uint8_t, 4>{1, 1, 1, 1}));
  set_row(7, OperStatus::kUp, 1500, 2100);
  // A large jump on the other interface must not show: the sample is 1500 - 1000 and 2100 - 2000.
  set_row(3, OperStatus::kUp, 99999, 99999);
  EXPECT_EQ(meter.sample(), (C{500, 100, true}));
  set_row(7, OperStatus::kUp, 1600, 2300);
  EXPECT_EQ(meter.finish(), (C{600, 300, true}));
  // After finish the last reading is repeated without reading the table.
  set_row(7, OperStatus::kDown, 9000, 9000);
  const int reads = inventory.table_reads;
  EXPECT_EQ(meter.sample(), (C{600, 300, true}));
  EXPECT_EQ(inventory.table_reads, reads);
}

TEST_F(TrafficMeterTest, SampleBeforeAnyBegin) {
  EXPECT_EQ(meter.sample(), (C{0, 0, false}));
  EXPECT_EQ(inventory.table_reads, 0);
}

TEST_F(TrafficMeterTest, NoUsableInterfaceAtBegin) {
  struct Case {
    const char* name;
    std::function<void(FakeNetworkInventory&)> setup;
  };
  const Case cases[] = {
      {"no route", [](auto& f) { f.best = fail("unreachable"); }},
      {"index 0", [](auto& f) { f.best = 0; }},
      {"table unreadable", [](auto& f) { f.table = fail("netlink"); }},
      {"interface not in table", [](auto& f) { f.best = 9; }},
  };
  for (const auto& c : cases) {
    // A new inventory and meter for each case, so that no choice made in one row carries over to
    // the next.
    FakeNetworkInventory fake;
    fake.table = std::vector<InterfaceRow>{{7, OperStatus::kUp, 10, 10}};
    c.setup(fake);
    InterfaceTrafficMeter m(std::make_unique<testing::InventoryHandle>(fake));
    EXPECT_EQ(m.begin(), (C{0, 0, false})) << c.name;
    fake.best = 7;
    fake.table = std::vector<InterfaceRow>{{7, OperStatus::kUp, 50, 50}};
    EXPECT_EQ(m.sample(), (C{0, 0, false})) << c.name;  // the choice is made at begin only
  }
}

// A dormant interface is still chosen and its baseline taken; only the availability flag is false.
// Once it is up, 1010 - 1000 and 2020 - 2000 are counted.
TEST_F(TrafficMeterTest, InterfaceDownAtBeginStillCounts) {
  set_row(7, OperStatus::kDormant, 1000, 2000);
  EXPECT_EQ(meter.begin(), (C{0, 0, false}));
  set_row(7, OperStatus::kUp, 1010, 2020);
  EXPECT_EQ(meter.sample(), (C{10, 20, true}));
}

TEST_F(TrafficMeterTest, DownGoneAndBackAgain) {
  meter.begin();
  set_row(7, OperStatus::kDown, 1100, 2200);
  EXPECT_EQ(meter.sample(), (C{100, 200, false}));  // still counted while down
  inventory.table = std::vector<InterfaceRow>{{3, OperStatus::kUp, 5, 5}};
  EXPECT_EQ(meter.sample(), (C{100, 200, false}));  // gone: last counts kept
  inventory.table = fail("netlink");
  EXPECT_EQ(meter.sample(), (C{100, 200, false}));  // unreadable table: the same
  inventory.table = std::vector<InterfaceRow>{{7, OperStatus::kUp, 1300, 2400}};
  EXPECT_EQ(meter.sample(), (C{300, 400, true}));  // back: against the first baseline
}

// Each direction stops at zero on its own: 10 in reads 0 while 2500 out reads 500. The baseline
// does not move down with the counter, so 1007 in later reads 7.
TEST_F(TrafficMeterTest, CountersBelowTheBaselineReadZero) {
  meter.begin();
  set_row(7, OperStatus::kUp, 10, 2500);
  EXPECT_EQ(meter.sample(), (C{0, 500, true}));
  set_row(7, OperStatus::kUp, 1007, 1);
  EXPECT_EQ(meter.sample(), (C{7, 0, true}));
}

TEST_F(TrafficMeterTest, FinishKeepsTheAvailabilityItSaw) {
  meter.begin();
  set_row(7, OperStatus::kDown, 1001, 2002);
  EXPECT_EQ(meter.finish(), (C{1, 2, false}));
  set_row(7, OperStatus::kUp, 5000, 5000);
  EXPECT_EQ(meter.sample(), (C{1, 2, false}));
}

// A second begin asks for the route again and takes a new baseline, here 5 and 5 of interface 3,
// so 6 and 8 read as 1 and 3.
TEST_F(TrafficMeterTest, BeginWhileActiveStartsOver) {
  meter.begin();
  set_row(7, OperStatus::kUp, 1500, 2500);
  meter.sample();
  inventory.best = 3;
  EXPECT_EQ(meter.begin(), (C{0, 0, true}));
  set_row(3, OperStatus::kUp, 6, 8);
  EXPECT_EQ(meter.sample(), (C{1, 3, true}));
}

// With a baseline of 0 and 1 the differences reach the top of the 64-bit range, which a signed or
// narrower type could not hold.
TEST_F(TrafficMeterTest, FullRangeCounters) {
  set_row(7, OperStatus::kUp, 0, 1);
  meter.begin();
  set_row(7, OperStatus::kUp, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(meter.sample(), (C{UINT64_MAX, UINT64_MAX - 1, true}));
}

}  // namespace
}  // namespace tessaryn::runtime
