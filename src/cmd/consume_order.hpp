#pragma once

#include "platform/cli/command.hpp"

namespace tavrin::cmd {

extern platform::cli::Command consumeOrderCmd;

// The consumeOrder mode: start-up lines, the database engine group, then the NSQ
// consumers. Never returns.
[[noreturn]] void consumeOrderMain();

// Starts the order intake; never returns.
[[noreturn]] void startConsumeOrder();

}  // namespace tavrin::cmd
