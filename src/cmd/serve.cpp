#include "cmd/serve.hpp"

#include "cmd/serve_mode.hpp"

namespace tavrin::cmd {

platform::cli::Command serveCmd("serve", "start goods service", "start goods service",
                                [](const std::vector<std::string>&) { serveMain(); });

}  // namespace tavrin::cmd
