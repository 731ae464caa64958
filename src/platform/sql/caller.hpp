#pragma once

#include <atomic>
#include <mutex>

#include "absl/functional/any_invocable.h"

namespace platform::sql {

// The party a statement runs for, which may leave before it starts: its client cancelled,
// or its deadline passed. A pool takes a caller that has left out of its queue at once and
// starts nothing for it. Thread-safe.
class Caller {
 public:
  using Hook = absl::AnyInvocable<void() &&>;

  // Marks the caller gone and runs the hook, if any; only the first call does anything.
  void Leave();
  bool Gone() const { return gone_.load(std::memory_order_acquire); }
  // `hook` runs once, when the caller leaves: at once, on this thread, if it has left
  // already. It replaces the hook set before.
  void OnLeave(Hook hook);

 private:
  std::mutex mutex_;
  std::atomic<bool> gone_{false};
  Hook hook_;
};

}  // namespace platform::sql
