#pragma once

// How the modes stop when an operator asks (SIGTERM or SIGINT): the first signal starts a
// graceful stop bounded by `shutdown.graceSeconds`, a second one ends the process at once.

#include <chrono>

namespace tavrin::cmd {

// Holds SIGTERM and SIGINT back from every thread; call first thing in a mode, before any
// thread starts.
void BlockStopSignals();
// Sleeps until the first stop signal; from then on a second one ends the process.
void WaitForStopSignal();

// `shutdown.graceSeconds`: 30 s by default; 0 or less: no waiting; at most a century.
std::chrono::seconds ShutdownGrace();

}  // namespace tavrin::cmd
