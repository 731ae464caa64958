#include "common/config/config.hpp"

namespace tavrin::config {

platform::config::ConfigStore& Config() {
  // Never destroyed: threads may still read it while the process exits. The secrets may
  // come from files of their own ("<key>File") instead of the configuration file.
  static platform::config::ConfigStore* const store =
      platform::config::New({"mysqlDb.master.dsn", "mysqlDb.slave.dsn", "pellum.appID"}).release();
  return *store;
}

}  // namespace tavrin::config
