#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/config/config_store.hpp"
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
// connection per call.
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

// One master pool and one slave pool, each to its own data source, their sessions on the
// group's event loops. Reads outside a transaction go to the slave; writes and transactions
// go to the master. A statement waits on the calling thread, or, through the pools'
// callbacks, on the loops without holding a thread. Thread-safe.
class EngineGroup {
 public:
  // Contacts no database; connections open when a statement needs one.
  // Statement lines (when show_sql is on) go to `sink`, by default stdout.
  static std::unique_ptr<EngineGroup> Create(
      const EngineSettings& settings, platform::sql::LineSink sink = nullptr,
      std::shared_ptr<const platform::sql::Clock> clock = nullptr);

  ~EngineGroup();

  platform::sql::Pool& Master() { return *master_; }
  platform::sql::Pool& Slave() { return *slave_; }
  // The loops that the sessions wait on, one per core; they also run the pools' timers.
  platform::sql::EventLoops& Loops() { return loops_; }

  absl::StatusOr<std::vector<platform::sql::Row>> Query(std::string_view sql,
                                                        platform::sql::Args args = {},
                                                        Route route = Route::kSlave);
  absl::StatusOr<platform::sql::ExecResult> Exec(std::string_view sql,
                                                 platform::sql::Args args = {});
  absl::StatusOr<platform::sql::Transaction> Begin();

 private:
  EngineGroup(const EngineSettings& settings, std::shared_ptr<const platform::sql::Clock> clock,
              std::shared_ptr<const platform::sql::StatementLog> log);

  platform::sql::EventLoops loops_;
  std::unique_ptr<platform::sql::Pool> master_;
  std::unique_ptr<platform::sql::Pool> slave_;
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
