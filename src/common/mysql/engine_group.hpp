#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/config/config_store.hpp"
#include "platform/sql/async_pool.hpp"
#include "platform/sql/clock.hpp"
#include "platform/sql/event_loops.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/statement_log.hpp"
#include "platform/sql/tls_files.hpp"
#include "platform/sql/value.hpp"

namespace tavrin::mysql {

inline constexpr int kMaxOpenConnections = 200;
inline constexpr int kMaxIdleConnections = 5;
// A caller finding every open connection busy waits this long for a release
// before it opens another: under load a release comes within a few statements,
// and a connect costs the server far more than that wait.
inline constexpr std::chrono::milliseconds kConnectWait{2};
// A connection released past the idle limit stays this long for the next caller: callers that
// come back in waves (a database far away, bursts) would otherwise close and reopen one
// connection per call. Only serve's pool has the timer this needs.
inline constexpr std::chrono::seconds kIdleLinger{1};
inline constexpr int64_t kDefaultMaxLifeSeconds = 3600;

// Where a read goes: the slave, or the master when it must see the newest writes.
enum class Route { kSlave, kMaster };

struct EngineSettings {
  std::string master_dsn;
  std::string slave_dsn;
  int64_t max_life_seconds = kDefaultMaxLifeSeconds;  // <= 0: connections never retire
  bool show_sql = false;
  platform::sql::TlsFiles tls = {};  // for the sessions whose DSN has "tls"
};

// The settings under mysqlDb: a missing DSN fails with
// "config key: <key> not exist or not valid", the master's named first; a client
// certificate without its key, or a key without its certificate, fails too.
absl::StatusOr<EngineSettings> ReadEngineSettings(const platform::config::ConfigStore& config);

// One master pool and its slave pools (exactly one in practice), each to its own
// data source. Reads outside a transaction go to a slave, chosen round robin;
// writes and transactions go to the master. Thread-safe.
class EngineGroup {
 public:
  // Contacts no database; connections open when a statement needs one.
  // Statement lines (when show_sql is on) go to `sink`, by default stdout.
  static std::unique_ptr<EngineGroup> Create(
      const EngineSettings& settings, platform::sql::LineSink sink = nullptr,
      std::shared_ptr<const platform::sql::Clock> clock = nullptr);

  platform::sql::Pool& Master() { return *master_; }
  platform::sql::Pool& Slave();

  // A pool to the slave whose statements wait on `loops` without holding a thread, with the
  // limits of the others. Made once, before the first AsyncSlave(); `loops` must outlive it.
  void StartAsyncSlave(platform::sql::EventLoops& loops);
  platform::sql::AsyncPool& AsyncSlave() { return *async_slave_; }
  // The slave's connections, of both pools.
  platform::sql::PoolStats SlaveStats();

  absl::StatusOr<std::vector<platform::sql::Row>> Query(std::string_view sql,
                                                        platform::sql::Args args = {},
                                                        Route route = Route::kSlave);
  absl::Status QueryRows(std::string_view sql, platform::sql::Args args,
                         platform::sql::RowVisitor visit, Route route = Route::kSlave);
  absl::StatusOr<platform::sql::ExecResult> Exec(std::string_view sql,
                                                 platform::sql::Args args = {});
  absl::StatusOr<platform::sql::Transaction> Begin();

 private:
  EngineGroup(const EngineSettings& settings, std::shared_ptr<const platform::sql::Clock> clock,
              std::shared_ptr<const platform::sql::StatementLog> log);

  const std::string slave_dsn_;
  const platform::sql::TlsFiles tls_;
  const platform::sql::PoolOptions options_;
  const std::shared_ptr<const platform::sql::Clock> clock_;
  const std::shared_ptr<const platform::sql::StatementLog> log_;
  std::unique_ptr<platform::sql::Pool> master_;
  std::vector<std::unique_ptr<platform::sql::Pool>> slaves_;
  std::unique_ptr<platform::sql::AsyncPool> async_slave_;
  std::atomic<uint64_t> next_slave_{0};
};

// The process-wide group: empty until InitEngine succeeds, then kept for the
// life of the process and only read.
extern std::unique_ptr<EngineGroup> engineGroup;

// Builds engineGroup from the mysqlDb settings of the process-wide configuration.
// A DSN's other faults wait for its first connection, but a "tls" value the client does
// not know fails here ("invalid DSN: ..."): plaintext, or no service at all, is not what
// the operator asked for. A second call does nothing and succeeds. Not to be called
// concurrently.
absl::Status InitEngine();

}  // namespace tavrin::mysql
