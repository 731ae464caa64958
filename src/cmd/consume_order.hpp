#pragma once

#include "platform/cli/command.hpp"

namespace tavrin::cmd {

extern platform::cli::Command consumeOrderCmd;

// The consumeOrder mode: start-up lines, the database engine group, then the NSQ
// consumers. Never returns.
[[noreturn]] void consumeOrderMain();

}  // namespace tavrin::cmd
