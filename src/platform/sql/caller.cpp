#include "platform/sql/caller.hpp"

#include <utility>

namespace platform::sql {

void Caller::Leave() {
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    if (gone_.exchange(true, std::memory_order_acq_rel)) return;
    hook = std::move(hook_);
  }
  if (hook) std::move(hook)();  // outside the lock: the hook takes the pool's
}

void Caller::OnLeave(Hook hook) {
  {
    std::lock_guard lock(mutex_);
    if (!gone_.load(std::memory_order_relaxed)) {
      hook_ = std::move(hook);
      return;
    }
  }
  if (hook) std::move(hook)();
}

}  // namespace platform::sql
