#include "cmd/stopping.hpp"

#include <algorithm>

#include "common/config/config.hpp"
#include "platform/signals/stop_signals.hpp"

namespace tavrin::cmd {
namespace {

constexpr char kGraceKey[] = "shutdown.graceSeconds";
constexpr int64_t kDefaultGraceSeconds = 30;
// The longest grace honoured: past it the clocks would overflow; it is a century.
constexpr int64_t kLongestGraceSeconds = 3'155'695'200;

// Made on first use, which blocks the signals; never destroyed (the mode ends in _exit).
platform::signals::StopSignals& Signals() {
  static auto* signals = new platform::signals::StopSignals;
  return *signals;
}

}  // namespace

void BlockStopSignals() { Signals(); }

void WaitForStopSignal() { Signals().WaitForFirst(); }

std::chrono::seconds ShutdownGrace() {
  const int64_t seconds = config::Config().GetInt(kGraceKey).value_or(kDefaultGraceSeconds);
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kLongestGraceSeconds));
}

}  // namespace tavrin::cmd
