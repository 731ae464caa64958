#include "platform/signals/stop_signals.hpp"

#include <pthread.h>

#include <cstdlib>
#include <thread>

namespace platform::signals {
namespace {

// Restores the default action, lets the signal through on this thread only and raises it:
// the process ends as if the signal had never been caught.
[[noreturn]] void EndAsDefault(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  std::_Exit(128 + signal);  // not reached for SIGTERM and SIGINT
}

int WaitFor(const sigset_t& set) {
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
  return received;
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int StopSignals::WaitForFirst() {
  const int first = WaitFor(set_);
  std::thread([set = set_] { EndAsDefault(WaitFor(set)); }).detach();
  return first;
}

}  // namespace platform::signals
