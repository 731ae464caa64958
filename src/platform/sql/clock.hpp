#pragma once

#include <chrono>
#include <memory>

namespace platform::sql {

// The time source of connection ages, replaceable so tests can move time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace platform::sql
