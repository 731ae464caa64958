#pragma once

#include <string>
#include <vector>

#include "platform/cli/command.hpp"

namespace tavrin::cmd {

extern platform::cli::Command rootCmd;

// The value of the config flag: the YAML file the store is loaded from.
extern std::string cfgFile;

// The initializer: loads cfgFile into the process-wide store, or stops the process.
void initConfig();

// Reads the secrets a mode uses from their "<key>File" files, and only those: a mode never
// needs the files of the other. A missing, unreadable or empty file stops the process.
void loadSecrets(const std::vector<std::string>& keys);

// Dispatches the process arguments; a command-line error stops the process.
void Execute();

}  // namespace tavrin::cmd
