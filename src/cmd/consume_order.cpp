#include "cmd/consume_order.hpp"

#include <unistd.h>

#include "absl/strings/str_cat.h"
#include "cmd/admin.hpp"
#include "cmd/init_db.hpp"
#include "cmd/root.hpp"
#include "cmd/stopping.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/log/log.hpp"
#include "common/nsq/producer.hpp"
#include "consumer/order/consumer.hpp"

namespace tavrin::cmd {

platform::cli::Command consumeOrderCmd("consumeOrder", "start consumeOrder job",
                                       "start consumeOrder job",
                                       [](const std::vector<std::string>&) { consumeOrderMain(); });

void startConsumeOrder() { consumer::order::RegisterConsumeJobs(WaitForStopSignal); }

void stopConsumeOrder() {
  log::Startup("consumeOrder stopping ...");
  const int left = consumer::order::StopConsumersGracefully(ShutdownGrace());
  nsq::StopProducers();
  if (left == 0) {
    log::Startup("consumeOrder stopped");
  } else {
    log::Startup(absl::StrCat("consumeOrder stopped (", left, left == 1 ? " message" : " messages",
                              " left to nsqd)"));
  }
  ::_exit(0);
}

void consumeOrderMain() {
  loadSecrets({"mysqlDb.master.dsn", "mysqlDb.slave.dsn", "pellum.appID"});
  httpclient::GlobalInit();  // before any thread of the mode
  BlockStopSignals();
  log::Startup("consumeOrder starting ...");
  initDb();
  log::Startup("consumeOrder init db finish.");
  startAdmin(Databases::kMasterAndSlave, {.consumer = consumer::order::NsqdConnectionCount,
                                          .producer = [] { return nsq::Pool().connected(); }});
  log::Startup("consumeOrder start");
  startConsumeOrder();
  stopConsumeOrder();
}

}  // namespace tavrin::cmd
