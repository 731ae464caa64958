#pragma once

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/nsq/clock.hpp"

namespace platform::nsq {

// A clock that stands still until the test moves it. Alarms that come due run on their
// io_context, in the order of their due times.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::unique_ptr<Alarm> After(asio::io_context& context, Duration delay,
                               std::function<void()> due) override {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    std::lock_guard lock(mutex_);
    pending_.push_back(Pending{now_ + delay, &context, std::move(due), alive});
    return std::make_unique<Cancel>(std::move(alive));
  }

  // Moves time on by `step`; alarms set by the alarms that run see the new time.
  void Advance(Duration step) {
    std::vector<Pending> due;
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      std::stable_sort(pending_.begin(), pending_.end(),
                       [](const Pending& a, const Pending& b) { return a.at < b.at; });
      auto first_later = std::find_if(pending_.begin(), pending_.end(),
                                      [&](const Pending& p) { return p.at > now_; });
      due.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(first_later));
      pending_.erase(pending_.begin(), first_later);
    }
    for (Pending& alarm : due) {
      asio::post(*alarm.context, [call = std::move(alarm.call), alive = alarm.alive] {
        if (*alive) call();
      });
    }
  }

 private:
  struct Pending {
    TimePoint at;
    asio::io_context* context;
    std::function<void()> call;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  class Cancel final : public Alarm {
   public:
    explicit Cancel(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
    ~Cancel() override { *alive_ = false; }

   private:
    std::shared_ptr<std::atomic<bool>> alive_;
  };

  mutable std::mutex mutex_;
  TimePoint now_{};
  std::vector<Pending> pending_;
};

}  // namespace platform::nsq
