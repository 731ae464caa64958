#pragma once

#include <string>

namespace tavrin::cmd {

// Loads the YAML file into the process-wide store, or stops the process with "load file
// fail <why>". An empty path loads nothing: the store stays empty.
void loadConfigFile(const std::string& path);

}  // namespace tavrin::cmd
