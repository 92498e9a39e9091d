#pragma once

// The two clocks the system reads: the wall clock (times written into logs,
// ids and records) and a monotonic clock (deadlines and elapsed times). Code
// that needs either takes a Clock&, so tests can drive time by hand.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tessaryn::platform {

using WallTime = std::chrono::system_clock::time_point;  // may lie before 1970
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual SteadyTime steady_now() const = 0;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

// The process's one SystemClock.
Clock& system_clock();

// A clock that moves only when told to; safe to read and move from any thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime{}, SteadyTime steady = SteadyTime{})
      : wall_(wall.time_since_epoch().count()), steady_(steady.time_since_epoch().count()) {}

  WallTime wall_now() const override { return WallTime(WallTime::duration(wall_.load())); }
  SteadyTime steady_now() const override {
    return SteadyTime(SteadyTime::duration(steady_.load()));
  }

  void set_wall(WallTime wall) { wall_.store(wall.time_since_epoch().count()); }
  // Moves both clocks forward; a negative step moves the wall clock back and
  // leaves the monotonic clock where it is, as a real clock change would.
  void advance(std::chrono::nanoseconds step) {
    wall_.fetch_add(std::chrono::duration_cast<WallTime::duration>(step).count());
    if (step.count() > 0)
      steady_.fetch_add(std::chrono::duration_cast<SteadyTime::duration>(step).count());
  }

 private:
  std::atomic<WallTime::rep> wall_;
  std::atomic<SteadyTime::rep> steady_;
};

// Whole seconds since 1970-01-01T00:00:00Z; 0 for a time before it.
std::uint64_t unix_seconds(WallTime time);
// Nanoseconds since 1970-01-01T00:00:00Z; 0 for a time before it.
std::uint64_t unix_nanoseconds(WallTime time);

}  // namespace tessaryn::platform
