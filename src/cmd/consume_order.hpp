#pragma once

#include "platform/cli/command.hpp"

namespace tavrin::cmd {

extern platform::cli::Command consumeOrderCmd;

// The consumeOrder mode: start-up lines, the database engine group, then the NSQ
// consumers until an operator stops the mode. Never returns.
[[noreturn]] void consumeOrderMain();

// Starts the order intake and runs it until the first stop signal.
void startConsumeOrder();

// "consumeOrder stopping ...", the consumers' graceful stop within the grace, the status
// producers stopped, "consumeOrder stopped" (with the messages left to nsqd), exit 0.
[[noreturn]] void stopConsumeOrder();

}  // namespace tavrin::cmd
