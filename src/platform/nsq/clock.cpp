/*
 * Turns a delay into a callback through an asio timer, which the caller cancels by destroying the
 * returned alarm.
 */
#include "platform/nsq/clock.hpp"

#include <asio/steady_timer.hpp>

namespace platform::nsq {
namespace {

class TimerAlarm final : public Clock::Alarm {
 public:
  // The handler holds its own references to timer and flag, so both outlive an alarm that is
  // destroyed first, even from inside due.
  TimerAlarm(asio::io_context& context, Clock::Duration delay, std::function<void()> due)
      : timer_(std::make_shared<asio::steady_timer>(context, delay)),
        alive_(std::make_shared<bool>(true)) {
    // A timer that already expired still calls its handler after cancel(): the flag tells.
    timer_->async_wait([timer = timer_, alive = alive_, due = std::move(due)](std::error_code ec) {
      if (!ec && *alive) due();
    });
  }
  ~TimerAlarm() override {
    *alive_ = false;
    timer_->cancel();
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  // A plain bool without a lock: destructor and handler must run on the same thread.
  std::shared_ptr<bool> alive_;
};

}  // namespace

std::unique_ptr<Clock::Alarm> SteadyClock::After(asio::io_context& context, Duration delay,
                                                 std::function<void()> due) {
  return std::make_unique<TimerAlarm>(context, delay, std::move(due));
}

std::shared_ptr<Clock> SteadyClock::Shared() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace platform::nsq
