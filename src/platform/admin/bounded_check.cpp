#include "platform/admin/bounded_check.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace platform::admin {

struct BoundedCheck::State {
  BoundedCheck::Check check;
  std::string late;
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
  absl::Status result;
};

BoundedCheck::BoundedCheck(Check check, std::string late) : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->late = std::move(late);
}

void BoundedCheck::Start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return;
    state_->running = true;
  }
  // The report keeps the state alive: a late run may outlive this object.
  state_->check([state = state_](absl::Status result) {
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->running = false;
    state->ended.notify_all();
  });
}

absl::Status BoundedCheck::Await(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  if (!state_->ended.wait_until(lock, deadline, [this] { return !state_->running; })) {
    return absl::DeadlineExceededError(state_->late);
  }
  return state_->result;
}

}  // namespace platform::admin
