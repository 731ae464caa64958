#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"

namespace platform::admin {

// A check (a database ping, say) that a caller waits for only so long. The check is started
// with a callback to report its result, from any thread, and holds no thread of its own while
// it runs; one that outlasts the wait goes on, and asking again while it still runs waits for
// that same run instead of starting another, so a hung dependency never piles up work.
// Thread-safe.
class BoundedCheck {
 public:
  using Report = absl::AnyInvocable<void(absl::Status) &&>;
  using Check = std::function<void(Report)>;

  // `late` is the error reported when the check has not answered in time.
  BoundedCheck(Check check, std::string late);

  // Starts a run unless one is running already.
  void Start();
  // The result of the current run, or `late` when it has not ended by `deadline`.
  absl::Status Await(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::admin
