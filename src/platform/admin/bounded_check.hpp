#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"

namespace platform::admin {

// A check (a database ping, say) that a caller waits for only so long. Each check runs
// on a thread of its own; one that outlasts the wait goes on in the background, and
// asking again while it still runs waits for that same run instead of starting another,
// so a hung dependency never piles up threads. Thread-safe.
class BoundedCheck {
 public:
  // `late` is the error reported when the check has not answered in time.
  BoundedCheck(std::function<absl::Status()> check, std::string late);

  // Starts a run unless one is running already.
  void Start();
  // The result of the current run, or `late` when it has not ended by `deadline`.
  absl::Status Await(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::admin
