#pragma once

#include <chrono>
#include <thread>

namespace tavrin::testing {

// Polls `condition` until it holds or `timeout` passes; true when it held. The default is
// generous for sanitizer builds on a loaded machine: a wait ends as soon as it holds.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace tavrin::testing
