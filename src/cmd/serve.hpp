#pragma once

#include "platform/cli/command.hpp"

namespace tavrin::cmd {

// `tavrin serve`: opens the serve module (kept beside the program, or in the library
// directory it is installed with) and runs the mode there. When the module cannot be
// loaded, prints "cannot load tavrin-serve.so: <why>" and exits with status 127.
extern platform::cli::Command serveCmd;

}  // namespace tavrin::cmd
