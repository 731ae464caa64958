#include "platform/admin/bounded_check.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::admin {

struct BoundedCheck::State {
  std::function<absl::Status()> check;
  std::string late;
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
  absl::Status result;
};

BoundedCheck::BoundedCheck(std::function<absl::Status()> check, std::string late)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->late = std::move(late);
}

void BoundedCheck::Start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->running) return;
    state_->running = true;
  }
  // The thread keeps the state alive: a late run may outlive this object.
  std::thread([state = state_] {
    absl::Status result = state->check();
    std::lock_guard lock(state->mutex);
    state->result = std::move(result);
    state->running = false;
    state->ended.notify_all();
  }).detach();
}

absl::Status BoundedCheck::Await(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  if (!state_->ended.wait_until(lock, deadline, [this] { return !state_->running; })) {
    return absl::DeadlineExceededError(state_->late);
  }
  return state_->result;
}

}  // namespace platform::admin
