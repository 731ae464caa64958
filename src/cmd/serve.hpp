#pragma once

#include "platform/cli/command.hpp"

namespace tavrin::cmd {

// `tavrin serve`: runs the serve mode (serve_mode.hpp).
extern platform::cli::Command serveCmd;

}  // namespace tavrin::cmd
