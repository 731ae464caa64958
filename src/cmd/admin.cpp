#include "cmd/admin.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_replace.h"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "common/mysql/engine_group.hpp"
#include "platform/admin/bounded_check.hpp"
#include "platform/admin/collectors.hpp"
#include "platform/admin/server.hpp"
#include "platform/sql/dsn.hpp"

namespace tavrin::cmd {
namespace {

constexpr char kAddressKey[] = "admin.address";
constexpr std::chrono::seconds kReadyLimit{1};

// A database error may quote what it was given; the answer of /readyz, seen by whoever
// can reach the port, must not carry the data source name or its password.
std::string WithoutSecrets(std::string text, const std::string& dsn) {
  if (!dsn.empty()) absl::StrReplaceAll({{dsn, "<dsn>"}}, &text);
  auto parsed = platform::sql::ParseDsn(dsn);
  return parsed.ok() ? parsed->Masked(text) : text;
}

// One statement on a connection of the engine's pool, the pool that serves: the database
// answers. Nothing waits for it on a thread; a check that finds the pool full waits its turn.
platform::admin::BoundedCheck EngineCheck(std::string engine, platform::sql::Pool& pool,
                                          std::string dsn) {
  std::string late = engine + ": no answer within 1s";
  auto failed = [engine, dsn](const absl::Status& status) {
    return absl::UnavailableError(engine + ": " +
                                  WithoutSecrets(std::string(status.message()), dsn));
  };
  return platform::admin::BoundedCheck(
      [&pool, failed](platform::admin::BoundedCheck::Report report) {
        pool.Acquire([failed, report = std::move(report)](
                         absl::StatusOr<platform::sql::Lease> lease) mutable {
          if (!lease.ok()) return std::move(report)(failed(lease.status()));
          auto held = std::make_shared<platform::sql::Lease>(*std::move(lease));
          held->QueryRows("SELECT 1", {}, nullptr,
                          [held, failed, report = std::move(report)](absl::Status status) mutable {
                            held.reset();  // back to the pool before the answer goes
                            std::move(report)(status.ok() ? status : failed(status));
                          });
        });
      },
      std::move(late));
}

class Readiness {
 public:
  explicit Readiness(Databases databases) {
    const mysql::EngineSettings settings =
        mysql::ReadEngineSettings(config::Config()).value_or(mysql::EngineSettings{});
    mysql::EngineGroup& group = *mysql::engineGroup;
    if (databases == Databases::kMasterAndSlave) {
      checks_.push_back(EngineCheck("master", group.Master(), settings.master_dsn));
    }
    checks_.push_back(EngineCheck("slave", group.Slave(), settings.slave_dsn));
  }

  // Every database at once, so that the answer comes within the limit; the first
  // failing one is named.
  absl::Status Check() {
    const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
    for (auto& check : checks_) check.Start();
    absl::Status first;
    for (auto& check : checks_) first.Update(check.Await(deadline));
    return first;
  }

 private:
  std::vector<platform::admin::BoundedCheck> checks_;
};

}  // namespace

void startAdmin(Databases databases, metrics::NsqConnectionCounts nsq) {
  const std::optional<std::string> address = config::Config().GetString(kAddressKey);
  if (!address || address->empty()) return;
  auto readiness = std::make_shared<Readiness>(databases);
  auto sources = metrics::AllSources(std::move(nsq));
  auto server = platform::admin::Server::Start(
      *address, {.metrics = [sources = std::move(
                                 sources)] { return platform::admin::TextExposition(sources); },
                 .ready = [readiness] { return readiness->Check(); }});
  if (!server.ok()) log::Fatal("failed to listen admin: " + std::string(server.status().message()));
  log::Startup("admin listening on port " + std::to_string((*server)->port()));
  (void)server->release();  // serves for the rest of the process
}

}  // namespace tavrin::cmd
