#include "common/mysql/engine_group.hpp"

#include <tuple>
#include <utility>

#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "platform/sql/dsn.hpp"
#include "platform/sql/mariadb.hpp"
#include "platform/tls/pem_files.hpp"

namespace tavrin::mysql {
namespace {

constexpr std::string_view kMasterDsnKey = "mysqlDb.master.dsn";
constexpr std::string_view kSlaveDsnKey = "mysqlDb.slave.dsn";
constexpr std::string_view kMaxLifeKey = "mysqlDb.connectionMaxLifeSeconds";
constexpr std::string_view kShowSqlKey = "mysqlDb.showSql";
constexpr std::string_view kCaFileKey = "mysqlDb.tls.caFile";
constexpr std::string_view kCertFileKey = "mysqlDb.tls.certFile";
constexpr std::string_view kKeyFileKey = "mysqlDb.tls.keyFile";
constexpr std::string_view kLogTag = "[mysql]";
constexpr int kLoopsPerCore = 0;  // EventLoops: one loop per core

absl::StatusOr<std::string> RequiredText(const platform::config::ConfigStore& config,
                                         std::string_view key) {
  std::optional<std::string> value = config.GetString(key);
  if (!value) {
    return absl::InvalidArgumentError("config key: " + std::string(key) +
                                      " not exist or not valid");
  }
  return *std::move(value);
}

absl::StatusOr<platform::sql::TlsFiles> ReadTlsFiles(const platform::config::ConfigStore& config) {
  platform::sql::TlsFiles tls;
  tls.ca_file = config.GetString(kCaFileKey).value_or("");
  tls.cert_file = config.GetString(kCertFileKey).value_or("");
  tls.key_file = config.GetString(kKeyFileKey).value_or("");
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return absl::InvalidArgumentError("config key: " + std::string(kCertFileKey) + " and " +
                                      std::string(kKeyFileKey) + " go together");
  }
  return tls;
}

// The files are read at start, so that a missing, unreadable or encrypted one stops the
// start naming it, instead of failing (or asking for a pass phrase at) every connect.
absl::Status CheckTlsFiles(const platform::sql::TlsFiles& tls) {
  std::string caPem, certPem, keyPem;
  for (auto [key, path, pem] : {std::tuple{kCaFileKey, &tls.ca_file, &caPem},
                                std::tuple{kCertFileKey, &tls.cert_file, &certPem},
                                std::tuple{kKeyFileKey, &tls.key_file, &keyPem}}) {
    if (path->empty()) continue;
    auto text = platform::tls::ReadPem(key, *path);
    if (!text.ok()) return text.status();
    *pem = *std::move(text);
    if (pem != &keyPem) {
      if (absl::Status s = platform::tls::CheckCertificate(key, *path, *pem); !s.ok()) return s;
    }
  }
  if (tls.key_file.empty()) return absl::OkStatus();
  return platform::tls::CheckKeyPair({kCertFileKey, tls.cert_file, certPem},
                                     {kKeyFileKey, tls.key_file, keyPem});
}

// A life longer than the pool's clock can represent means no practical limit: it
// saturates instead of overflowing into a short one.
std::chrono::steady_clock::duration MaxLife(int64_t seconds) {
  using Life = std::chrono::steady_clock::duration;
  constexpr int64_t kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(Life::max()).count();
  return seconds >= kLongest ? Life::max() : Life(std::chrono::seconds(seconds));
}

platform::sql::PoolOptions OptionsOf(const EngineSettings& settings) {
  platform::sql::PoolOptions options;
  options.max_open = kMaxOpenConnections;
  options.max_idle = kMaxIdleConnections;
  options.connect_wait = kConnectWait;
  options.idle_linger = kIdleLinger;
  if (settings.max_life_seconds > 0) options.max_life = MaxLife(settings.max_life_seconds);
  return options;
}

}  // namespace

std::unique_ptr<EngineGroup> engineGroup;

absl::StatusOr<EngineSettings> ReadEngineSettings(const platform::config::ConfigStore& config) {
  EngineSettings settings;
  auto master = RequiredText(config, kMasterDsnKey);
  if (!master.ok()) return master.status();
  auto slave = RequiredText(config, kSlaveDsnKey);
  if (!slave.ok()) return slave.status();
  settings.master_dsn = *std::move(master);
  settings.slave_dsn = *std::move(slave);
  settings.max_life_seconds = config.GetInt(kMaxLifeKey).value_or(kDefaultMaxLifeSeconds);
  settings.show_sql = config.GetBool(kShowSqlKey).value_or(false);
  auto tls = ReadTlsFiles(config);
  if (!tls.ok()) return tls.status();
  settings.tls = *std::move(tls);
  return settings;
}

std::unique_ptr<EngineGroup> EngineGroup::Create(
    const EngineSettings& settings, platform::sql::LineSink sink,
    std::shared_ptr<const platform::sql::Clock> clock) {
  if (clock == nullptr) clock = std::make_shared<platform::sql::SteadyClock>();
  std::shared_ptr<const platform::sql::StatementLog> log;
  if (settings.show_sql) {
    if (sink == nullptr) sink = [](std::string_view line) { log::Plain(line); };
    log = std::make_shared<platform::sql::StatementLog>(std::string(kLogTag), std::move(sink));
  }
  return std::unique_ptr<EngineGroup>(new EngineGroup(settings, std::move(clock), std::move(log)));
}

EngineGroup::EngineGroup(const EngineSettings& settings,
                         std::shared_ptr<const platform::sql::Clock> clock,
                         std::shared_ptr<const platform::sql::StatementLog> log)
    : loops_(kLoopsPerCore) {
  const platform::sql::PoolOptions options = OptionsOf(settings);
  auto pool = [&](const std::string& dsn) {
    return std::make_unique<platform::sql::Pool>(
        platform::sql::NewMariaDbConnector(dsn, settings.tls, loops_), options, loops_.Next(),
        clock, log);
  };
  master_ = pool(settings.master_dsn);
  slave_ = pool(settings.slave_dsn);
}

// The pools go first, while the loops that their timers and sessions use still run.
EngineGroup::~EngineGroup() {
  master_.reset();
  slave_.reset();
  loops_.Stop();
}

absl::StatusOr<std::vector<platform::sql::Row>> EngineGroup::Query(std::string_view sql,
                                                                   platform::sql::Args args,
                                                                   Route route) {
  platform::sql::Pool& pool = route == Route::kMaster ? Master() : Slave();
  return pool.Query(sql, args);
}

absl::StatusOr<platform::sql::ExecResult> EngineGroup::Exec(std::string_view sql,
                                                            platform::sql::Args args) {
  return master_->Exec(sql, args);
}

absl::StatusOr<platform::sql::Transaction> EngineGroup::Begin() { return master_->Begin(); }

absl::Status InitEngine() {
  if (engineGroup != nullptr) return absl::OkStatus();
  auto settings = ReadEngineSettings(config::Config());
  if (!settings.ok()) return settings.status();
  for (const std::string* dsn : {&settings->master_dsn, &settings->slave_dsn}) {
    if (absl::Status tls = platform::sql::CheckTlsOption(*dsn); !tls.ok()) return tls;
  }
  if (absl::Status files = CheckTlsFiles(settings->tls); !files.ok()) return files;
  engineGroup = EngineGroup::Create(*settings);
  return absl::OkStatus();
}

}  // namespace tavrin::mysql
