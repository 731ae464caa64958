#include "cmd/root.hpp"

#include "cmd/consume_order.hpp"
#include "cmd/serve.hpp"
#include "common/config/config.hpp"
#include "common/log/log.hpp"

namespace tavrin::cmd {

platform::cli::Command rootCmd("tavrin", "tavrin manager service", "tavrin manager service");
std::string cfgFile;

namespace {

std::string_view Text(const absl::Status& status) {
  return {status.message().data(), status.message().size()};
}

void wireCommands() {
  config::Config();  // the store exists, empty, before the command line is looked at
  rootCmd.AddCommand(consumeOrderCmd);
  rootCmd.OnInitialize(initConfig);
  rootCmd.PersistentFlags().StringVarP(&cfgFile, "config", "c", "", "config file (must set)");
  (void)rootCmd.MarkPersistentFlagRequired("config");
  rootCmd.AddCommand(serveCmd);
}

}  // namespace

void initConfig() {
  if (cfgFile.empty()) return;
  if (absl::Status status = config::Config().LoadConfig(cfgFile); !status.ok()) {
    log::Fatal("load file fail " + std::string(Text(status)));
  }
}

void loadSecrets(const std::vector<std::string>& keys) {
  if (absl::Status status = config::Config().ReadKeyFiles(keys); !status.ok()) {
    log::Fatal("load file fail " + std::string(Text(status)));
  }
}

void Execute() {
  wireCommands();
  if (absl::Status status = rootCmd.Execute(); !status.ok()) log::Fatal(Text(status));
}

}  // namespace tavrin::cmd
