#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sql/borrowed.hpp"
#include "platform/sql/clock.hpp"
#include "platform/sql/connection.hpp"
#include "platform/sql/statement_log.hpp"
#include "platform/sql/value.hpp"

namespace platform::sql {

struct PoolOptions {
  int max_open = 0;  // connections open at once, in use or idle; <= 0: no limit
  int max_idle = 2;  // idle connections kept for reuse; further ones are closed on release
  // Age after which a connection is closed instead of reused; <= 0: no limit.
  std::chrono::steady_clock::duration max_life{0};
  // How long a caller that finds no idle connection while others are in use
  // waits for one of them to be released before opening a new one; zero: it
  // opens at once. A release that comes sooner is cheaper than a connect.
  std::chrono::steady_clock::duration connect_wait{0};
  // How long a connection released past max_idle stays idle for the next caller before it is
  // closed; zero: closed at once. Callers that come back in waves (a database far away, a
  // burst every few milliseconds) reuse it instead of connecting again. Only AsyncPool, which
  // has a timer, keeps it; Pool closes such a connection at once.
  std::chrono::steady_clock::duration idle_linger{0};
};

// True when a connection made at `created` has reached the options' maximum life.
bool PastMaxLife(const PoolOptions& options, const Clock& clock,
                 std::chrono::steady_clock::time_point created);

struct PoolStats {
  int open = 0;  // idle + in use + being opened
  int idle = 0;
  int in_use = 0;        // lent out or being opened
  int waiting = 0;       // callers waiting now
  int64_t connects = 0;  // connects attempted since the pool was made
  int64_t waits = 0;     // acquisitions that had to wait for a release
  int64_t handoffs = 0;  // releases handed straight to a waiting caller
};

class Pool;
class Transaction;

// One connection borrowed from a pool; returned (or closed when broken or too
// old) when the lease ends. Statements are written to the pool's log, if any.
class Lease : private Borrowed<Pool, Connection> {
 public:
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept = default;

  absl::StatusOr<ExecResult> Exec(std::string_view sql, Args args = {});
  absl::StatusOr<std::vector<Row>> Query(std::string_view sql, Args args = {});
  absl::Status QueryRows(std::string_view sql, Args args, RowVisitor visit);
  absl::Status Command(std::string_view sql);
  // A transaction on this connection, which the lease keeps afterwards: the lease must
  // outlive it.
  absl::StatusOr<Transaction> Begin();

 private:
  friend class Pool;
  using Borrowed::Borrowed;
};

// A transaction on one held connection, its own or a lease's it borrows. Ends with Commit
// or Rollback; a transaction dropped unfinished is rolled back.
class Transaction {
 public:
  explicit Transaction(Lease lease);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  absl::StatusOr<ExecResult> Exec(std::string_view sql, Args args = {});
  absl::StatusOr<std::vector<Row>> Query(std::string_view sql, Args args = {});
  absl::Status QueryRows(std::string_view sql, Args args, RowVisitor visit);
  absl::Status Commit();
  absl::Status Rollback();

 private:
  friend class Lease;
  explicit Transaction(Lease* borrowed);
  Lease& lease() { return owned_ ? *owned_ : *borrowed_; }

  std::optional<Lease> owned_;
  Lease* borrowed_ = nullptr;
  bool open_ = true;
};

// A connection pool. Creating it contacts no database: connections are opened
// when a statement needs one. A caller that finds max_open connections in use
// waits until one is released; a released connection goes to the longest
// waiting caller before it is kept idle or closed. Thread-safe.
class Pool {
 public:
  Pool(std::unique_ptr<Connector> connector, PoolOptions options,
       std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>(),
       std::shared_ptr<const StatementLog> log = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  absl::StatusOr<Lease> Acquire();

  // One statement on a connection borrowed for its duration.
  absl::StatusOr<ExecResult> Exec(std::string_view sql, Args args = {});
  absl::StatusOr<std::vector<Row>> Query(std::string_view sql, Args args = {});
  absl::Status QueryRows(std::string_view sql, Args args, RowVisitor visit);
  absl::StatusOr<Transaction> Begin();

  PoolStats Stats() const;
  const PoolOptions& Options() const { return options_; }

 private:
  friend class Lease;
  friend class Borrowed<Pool, Connection>;
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point created;
  };
  // A caller waiting for a release. The releaser fills `handed` (a working
  // connection) or sets `may_open` (a slot freed by a closed connection, kept
  // counted in open_ for this caller) and wakes it.
  struct Waiter {
    std::condition_variable wake;
    Idle handed;
    bool may_open = false;
  };
  enum class Wait { kBounded, kUntilReleased };

  bool Expired(std::chrono::steady_clock::time_point created) const;
  absl::StatusOr<Lease> Open();  // the caller holds a slot counted in open_
  // Waits (mutex_ held by `lock`) for a connection or a slot. Returns the lease,
  // or nothing when a bounded wait passed or the caller should look again.
  std::optional<absl::StatusOr<Lease>> AwaitRelease(std::unique_lock<std::mutex>& lock, Wait wait);
  void Release(std::unique_ptr<Connection> connection,
               std::chrono::steady_clock::time_point created);
  void Forget();  // one open connection fewer: a slot frees up
  void Log(std::string_view sql, Args args) const;

  const std::unique_ptr<Connector> connector_;
  const PoolOptions options_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<const StatementLog> log_;

  mutable std::mutex mutex_;
  std::list<Waiter*> waiters_;  // longest waiting first
  std::vector<Idle> idle_;      // most recently returned last
  int open_ = 0;
  std::atomic<int64_t> connects_{0};
  int64_t waits_ = 0;
  int64_t handoffs_ = 0;
};

}  // namespace platform::sql
