#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sql/async_connection.hpp"
#include "platform/sql/borrowed.hpp"
#include "platform/sql/clock.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/statement_log.hpp"

namespace platform::sql {

class AsyncPool;

// One connection borrowed from an AsyncPool, returned (or closed when broken or too old)
// when the lease ends. Statements are written to the pool's log, if any.
class AsyncLease : private Borrowed<AsyncPool, AsyncConnection> {
 public:
  AsyncLease(AsyncLease&& other) noexcept = default;
  AsyncLease& operator=(AsyncLease&& other) noexcept = default;

  // As AsyncConnection::QueryRows. A statement ended by the pool's stop fails Cancelled.
  void QueryRows(std::string_view sql, Args args, AsyncConnection::Visit visit,
                 AsyncConnection::Done done);

 private:
  friend class AsyncPool;
  using Borrowed::Borrowed;
};

// A connection pool whose callers wait without a thread: a caller leaves a callback, which
// gets a connection at once, when one is released, or once it has waited options.connect_wait
// with no release reaching any waiting caller meanwhile, on a connection opened for it. So
// slow statements grow the pool to its limit and quick ones share a few connections. Its limits are
// PoolOptions' (max_open, max_idle, max_life); a released connection goes to the longest waiting
// caller first, and one released past max_idle stays idle for options.idle_linger before it is
// closed. Creating it contacts no database. Thread-safe.
class AsyncPool {
 public:
  using Acquired = absl::AnyInvocable<void(absl::StatusOr<AsyncLease>) &&>;

  // `timers` runs the pool's timers; the connector's loops must outlive the pool.
  AsyncPool(std::unique_ptr<AsyncConnector> connector, PoolOptions options,
            asio::io_context& timers,
            std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>(),
            std::shared_ptr<const StatementLog> log = nullptr);
  ~AsyncPool();
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  // `done` runs with a lease, or with the error of the connect made for this caller. It runs
  // on the calling thread when an idle connection is at hand, else on the connection's loop
  // or the timers' loop; never inside this call when it must wait.
  void Acquire(Acquired done);

  // The stop: every caller still waiting fails Cancelled, every statement and connect in
  // progress is ended (its connection closed), and every later Acquire fails at once.
  void Stop();

  PoolStats Stats() const;

 private:
  friend class AsyncLease;
  friend class Borrowed<AsyncPool, AsyncConnection>;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Idle {
    std::unique_ptr<AsyncConnection> connection;
    TimePoint created;
    TimePoint returned;
  };
  struct Waiter {
    Acquired done;
    TimePoint since;
  };
  // What the timer's handlers reach the pool through: the destructor clears it, so a handler
  // that runs later finds no pool.
  struct Anchor {
    explicit Anchor(AsyncPool* p) : pool(p) {}
    std::mutex mutex;
    AsyncPool* pool;
  };

  bool Expired(TimePoint created) const;
  bool Stopped() const;
  // Opens a connection for a caller that holds a slot counted in open_.
  void Open(Acquired done);
  void Queue(Acquired done, bool bounded);  // mutex_ held
  void Release(std::unique_ptr<AsyncConnection> connection, TimePoint created);
  void Forget(AsyncConnection* connection);  // closed: its slot frees up
  void Log(std::string_view sql, Args args) const;

  // The timer: on the timers' loop, it opens connections for the callers that waited long
  // enough and closes the connections idle past max_idle that lingered long enough.
  void WakeTimer(TimePoint due);  // mutex_ held
  void OnTimer(uint64_t turn);
  std::optional<TimePoint> TakeWaitersDue(TimePoint now, std::vector<Acquired>& openers);
  std::optional<TimePoint> TakeLingerersDue(TimePoint now,
                                            std::vector<std::unique_ptr<AsyncConnection>>& closing);

  const std::unique_ptr<AsyncConnector> connector_;
  const PoolOptions options_;
  asio::io_context& timers_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<const StatementLog> log_;
  const std::shared_ptr<Anchor> anchor_;

  mutable std::mutex mutex_;
  std::deque<Waiter> waiters_;                 // longest waiting first
  std::deque<Idle> idle_;                      // most recently returned last
  std::unordered_set<AsyncConnection*> busy_;  // lent out or being opened
  int open_ = 0;                               // idle + busy + slots handed to openers
  bool stopped_ = false;
  bool timer_set_ = false;  // a timer waits for timer_due_, on turn timer_turn_
  TimePoint timer_due_{};
  uint64_t timer_turn_ = 0;
  int64_t connects_ = 0;
  int64_t waits_ = 0;
  int64_t handoffs_ = 0;
  TimePoint last_handoff_{};  // a release served a waiting caller
};

}  // namespace platform::sql
