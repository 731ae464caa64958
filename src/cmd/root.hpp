#pragma once

#include <string>

#include "platform/cli/command.hpp"

namespace tavrin::cmd {

extern platform::cli::Command rootCmd;

// The value of the config flag: the YAML file the store is loaded from.
extern std::string cfgFile;

// The initializer: loads cfgFile into the process-wide store, or stops the process.
void initConfig();

// Dispatches the process arguments; a command-line error stops the process.
void Execute();

}  // namespace tavrin::cmd
