#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sql/caller.hpp"
#include "platform/sql/clock.hpp"
#include "platform/sql/connection.hpp"
#include "platform/sql/statement_log.hpp"
#include "platform/sql/value.hpp"

namespace platform::sql {

struct PoolOptions {
  int max_open = 0;  // connections open at once, in use or idle; <= 0: no limit
  int max_idle = 2;  // idle connections kept for reuse; further ones linger, then close
  // Age after which a connection is closed instead of reused; <= 0: no limit.
  std::chrono::steady_clock::duration max_life{0};
  // How long callers that find no idle connection while others are in use wait for a release
  // before another connection opens; zero: it opens at once. A release that comes sooner is
  // cheaper than a connect.
  std::chrono::steady_clock::duration connect_wait{0};
  // How long a connection released past max_idle stays idle for the next caller before it is
  // closed; zero: closed at once. Callers that come back in waves (a database far away, a
  // burst every few milliseconds) reuse it instead of connecting again.
  std::chrono::steady_clock::duration idle_linger{0};
};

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

// One connection borrowed from a pool, returned (or closed when broken or too old) when the
// lease ends; moved, it passes the connection on. Its statements wait either on the
// connection's loop (QueryRows with a callback) or on the calling thread (the others).
// Statements are written to the pool's log, if any.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  // As Connection::QueryRows. A statement ended by the pool's stop fails Cancelled.
  void QueryRows(std::string_view sql, Args args, Connection::Visit visit, Connection::Done done);

  absl::StatusOr<ExecResult> Exec(std::string_view sql, Args args = {});
  absl::StatusOr<std::vector<Row>> Query(std::string_view sql, Args args = {});
  absl::Status QueryRows(std::string_view sql, Args args, RowVisitor visit);
  absl::Status Command(std::string_view sql);
  // A transaction on this connection, which the lease keeps afterwards: the lease must
  // outlive it.
  absl::StatusOr<Transaction> Begin();

 private:
  friend class Pool;
  using TimePoint = std::chrono::steady_clock::time_point;
  Lease(Pool* pool, std::unique_ptr<Connection> connection, TimePoint created);
  void Return();

  Pool* pool_;
  std::unique_ptr<Connection> connection_;
  TimePoint created_;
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

// A connection pool whose callers need not hold a thread while they wait: a caller leaves a
// callback, which gets a connection at once when one is idle, else the first connection that
// becomes free, released or newly opened, once every caller that waited longer has had one. A
// connection is opened while callers wait when nothing is open, or when one of them has waited
// options.connect_wait with no release reaching any waiting caller meanwhile: slow statements
// grow the pool to its limit and quick ones share a few connections. A connect serves whoever
// waits when it completes; one that fails fails the waiting callers only when nothing open or
// opening could serve them. Otherwise the pool takes the connections it has as its limit for a
// while (kGrowthPause), then tries one connect at a time: a server that refuses connections
// (too many) makes callers wait for releases, not fail. A caller that leaves (Caller::Leave)
// leaves the queue at once. Its limits are PoolOptions' (max_open, max_idle, max_life); one
// released past max_idle stays idle for options.idle_linger before it is closed. Creating it
// contacts no database. Thread-safe.
class Pool {
 public:
  using Acquired = absl::AnyInvocable<void(absl::StatusOr<Lease>) &&>;

  // After a failed connect while other connections are open, the pool grows no further
  // for this long.
  static constexpr std::chrono::milliseconds kGrowthPause{1000};

  // `timers` runs the pool's timers; the connector's loops must outlive the pool.
  Pool(std::unique_ptr<Connector> connector, PoolOptions options, asio::io_context& timers,
       std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>(),
       std::shared_ptr<const StatementLog> log = nullptr);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // `done` runs with a lease, or with an error: Cancelled when the pool stops or `caller`
  // leaves first, else a connect's error when nothing could serve the caller. It runs on the
  // calling thread when an idle connection is at hand, else on a connection's loop, the
  // timers' loop or the thread of the caller's Leave; never inside this call when it must wait.
  void Acquire(Acquired done, std::shared_ptr<Caller> caller = nullptr);
  // The same, waited for on the calling thread, which must not be a loop of the pool's.
  absl::StatusOr<Lease> Acquire();

  // One statement on a connection borrowed for its duration, waited for on this thread.
  absl::StatusOr<ExecResult> Exec(std::string_view sql, Args args = {});
  absl::StatusOr<std::vector<Row>> Query(std::string_view sql, Args args = {});
  absl::StatusOr<Transaction> Begin();

  // The stop: every caller still waiting fails Cancelled, every statement and connect in
  // progress is ended (its connection closed), and every later Acquire fails at once.
  void Stop();

  PoolStats Stats() const;
  const PoolOptions& Options() const { return options_; }

 private:
  friend class Lease;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Idle {
    std::unique_ptr<Connection> connection;
    TimePoint created;
    TimePoint returned;
  };
  struct Waiter {
    Acquired done;
    TimePoint since;
    std::shared_ptr<Caller> caller;
  };
  // What the timer's handlers and the callers' hooks reach the pool through: the destructor
  // clears it, so a handler that runs later finds no pool.
  struct Anchor {
    explicit Anchor(Pool* p) : pool(p) {}
    std::mutex mutex;
    Pool* pool;
  };

  bool Expired(TimePoint created) const;
  bool Stopped() const;
  void Release(std::unique_ptr<Connection> connection, TimePoint created);
  // Hands a usable connection to the longest-waiting caller still there, else keeps it idle
  // (or closes it). `released`: it comes back from a caller, not from a connect.
  void Serve(std::unique_ptr<Connection> connection, TimePoint created, bool released);
  void Forget(Connection* connection);   // closed: its slot frees up
  Acquired TakeWaiter(uint64_t ticket);  // the caller left: its callback, if it waits
  void Log(std::string_view sql, Args args) const;

  // mutex_ held: how many connects to start now for the waiting callers (counted as opening);
  // asks the timer to wake when more may be due.
  int ConnectsDue(TimePoint now);
  int Room(TimePoint now);  // mutex_ held: connections that may still open now
  void StartConnects(int count);
  void OnConnectFailed(Connection* connection, absl::Status status);

  // The timer: on the timers' loop, it opens connections for the callers that waited long
  // enough and closes the connections idle past max_idle that lingered long enough.
  void WakeTimer(TimePoint due);  // mutex_ held
  void CancelTimer();             // mutex_ held
  void OnTimer(uint64_t turn);
  std::optional<TimePoint> TakeLingerersDue(TimePoint now,
                                            std::vector<std::unique_ptr<Connection>>& closing);

  const std::unique_ptr<Connector> connector_;
  const PoolOptions options_;
  asio::io_context& timers_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<const StatementLog> log_;
  const std::shared_ptr<Anchor> anchor_;

  mutable std::mutex mutex_;
  std::map<uint64_t, Waiter> waiters_;    // by ticket: longest waiting first
  std::deque<Idle> idle_;                 // most recently returned last
  std::unordered_set<Connection*> busy_;  // lent out or being opened
  int open_ = 0;                          // idle + lent out + opening
  int opening_ = 0;                       // connects in progress
  uint64_t last_ticket_ = 0;
  bool stopped_ = false;
  // A connect failed while others were open: no growth until paused_until_, then one
  // connect at a time until one succeeds.
  bool refused_ = false;
  TimePoint paused_until_{};
  bool timer_set_ = false;  // a timer waits for timer_due_, on turn timer_turn_
  TimePoint timer_due_{};
  uint64_t timer_turn_ = 0;
  std::weak_ptr<asio::steady_timer> timer_;  // the timer of the turn, owned by its handler
  int64_t connects_ = 0;
  int64_t waits_ = 0;
  int64_t handoffs_ = 0;
  TimePoint last_handoff_{};  // a release served a waiting caller
};

}  // namespace platform::sql
