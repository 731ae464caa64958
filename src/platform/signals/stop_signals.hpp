#pragma once

#include <csignal>

namespace platform::signals {

// The stop requests of an operator: SIGTERM and SIGINT, received synchronously.
//
// Construct it on the main thread before any other thread starts: it blocks both signals
// in the calling thread, and every thread started later inherits the mask, so no thread is
// interrupted by them. WaitForFirst then sleeps until one arrives. From then on a second
// one ends the process at once, as the signal's default action would.
class StopSignals {
 public:
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Blocks until SIGTERM or SIGINT arrives and returns its number; starts the watcher that
  // turns the next one into the default action.
  int WaitForFirst();

 private:
  sigset_t set_;
};

}  // namespace platform::signals
