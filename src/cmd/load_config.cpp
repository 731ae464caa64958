#include "cmd/load_config.hpp"

#include "absl/status/status.h"
#include "common/config/config.hpp"
#include "common/log/log.hpp"

namespace tavrin::cmd {

void loadConfigFile(const std::string& path) {
  if (path.empty()) return;
  if (absl::Status status = config::Config().LoadConfig(path); !status.ok()) {
    log::Fatal("load file fail " + std::string(status.message()));
  }
}

}  // namespace tavrin::cmd
