#include "cmd/consume_order.hpp"

#include <unistd.h>

#include "cmd/init_db.hpp"
#include "common/log/log.hpp"

namespace tavrin::cmd {

platform::cli::Command consumeOrderCmd("consumeOrder", "start consumeOrder job",
                                       "start consumeOrder job",
                                       [](const std::vector<std::string>&) { consumeOrderMain(); });

void consumeOrderMain() {
  log::Startup("consumeOrder starting ...");
  initDb();
  log::Startup("consumeOrder init db finish.");
  // The NSQ consumers start here.
  for (;;) ::pause();
}

}  // namespace tavrin::cmd
