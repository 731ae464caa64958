#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace platform::nsq {

// The time source of the consumer's schedules (lookup polls, RDY moves, backoff pauses,
// TOUCH), replaceable so that tests can move time instead of waiting for it.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::milliseconds;

  // A pending call of After; destroying it cancels the call.
  class Alarm {
   public:
    virtual ~Alarm() = default;
  };

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs `due` on `context` once `delay` has passed, unless the alarm is destroyed first
  // (on the context's thread).
  virtual std::unique_ptr<Alarm> After(asio::io_context& context, Duration delay,
                                       std::function<void()> due) = 0;
};

// The real time, on the io_context's own timers.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> After(asio::io_context& context, Duration delay,
                               std::function<void()> due) override;

  static std::shared_ptr<Clock> Shared();
};

}  // namespace platform::nsq
