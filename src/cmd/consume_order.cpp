#include "cmd/consume_order.hpp"

#include "cmd/init_db.hpp"
#include "common/log/log.hpp"
#include "consumer/order/consumer.hpp"

namespace tavrin::cmd {

platform::cli::Command consumeOrderCmd("consumeOrder", "start consumeOrder job",
                                       "start consumeOrder job",
                                       [](const std::vector<std::string>&) { consumeOrderMain(); });

void startConsumeOrder() { consumer::order::RegisterConsumeJobs(); }

void consumeOrderMain() {
  log::Startup("consumeOrder starting ...");
  initDb();
  log::Startup("consumeOrder init db finish.");
  log::Startup("consumeOrder start");
  startConsumeOrder();
}

}  // namespace tavrin::cmd
