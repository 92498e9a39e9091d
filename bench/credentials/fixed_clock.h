#pragma once

// The key lifecycle's clock for benchmarks: always the same time text, so
// every iteration commits the same record.

#include <string>

#include "journal/clock_random.h"

namespace tessaryn::credentials {

class FixedClock final : public journal::Clock {
 public:
  explicit FixedClock(std::string now) : now_(std::move(now)) {}
  journal::JournalResult<std::string> now_timestamp() const override { return now_; }

 private:
  std::string now_;
};

}  // namespace tessaryn::credentials
