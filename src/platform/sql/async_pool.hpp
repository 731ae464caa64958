#pragma once

#include <asio/io_context.hpp>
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
#include "platform/sql/async_connection.hpp"
#include "platform/sql/borrowed.hpp"
#include "platform/sql/caller.hpp"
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
// gets a connection at once when one is idle, else the first connection that becomes free,
// released or newly opened, once every caller that waited longer has had one. A connection is
// opened while callers wait when nothing is open, or when one of them has waited
// options.connect_wait with no release reaching any waiting caller meanwhile: slow statements
// grow the pool to its limit and quick ones share a few connections. A connect serves whoever
// waits when it completes; one that fails fails the waiting callers only when nothing open or
// opening could serve them. Otherwise the pool takes the connections it has as its limit for a
// while (kGrowthPause), then tries one connect at a time: a server that refuses connections
// (too many) makes callers wait for releases, not fail. A caller that leaves (Caller::Leave)
// leaves the queue at once. Its limits are PoolOptions' (max_open, max_idle, max_life); one
// released past max_idle stays idle for options.idle_linger before it is closed. Creating it
// contacts no database. Thread-safe.
class AsyncPool {
 public:
  using Acquired = absl::AnyInvocable<void(absl::StatusOr<AsyncLease>) &&>;

  // After a failed connect while other connections are open, the pool grows no further
  // for this long.
  static constexpr std::chrono::milliseconds kGrowthPause{1000};

  // `timers` runs the pool's timers; the connector's loops must outlive the pool.
  AsyncPool(std::unique_ptr<AsyncConnector> connector, PoolOptions options,
            asio::io_context& timers,
            std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>(),
            std::shared_ptr<const StatementLog> log = nullptr);
  ~AsyncPool();
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  // `done` runs with a lease, or with an error: Cancelled when the pool stops or `caller`
  // leaves first, else a connect's error when nothing could serve the caller. It runs on the
  // calling thread when an idle connection is at hand, else on a connection's loop, the
  // timers' loop or the thread of the caller's Leave; never inside this call when it must wait.
  void Acquire(Acquired done, std::shared_ptr<Caller> caller = nullptr);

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
    std::shared_ptr<Caller> caller;
  };
  // What the timer's handlers and the callers' hooks reach the pool through: the destructor
  // clears it, so a handler that runs later finds no pool.
  struct Anchor {
    explicit Anchor(AsyncPool* p) : pool(p) {}
    std::mutex mutex;
    AsyncPool* pool;
  };

  bool Expired(TimePoint created) const;
  bool Stopped() const;
  void Release(std::unique_ptr<AsyncConnection> connection, TimePoint created);
  // Hands a usable connection to the longest-waiting caller still there, else keeps it idle
  // (or closes it). `released`: it comes back from a caller, not from a connect.
  void Serve(std::unique_ptr<AsyncConnection> connection, TimePoint created, bool released);
  void Forget(AsyncConnection* connection);  // closed: its slot frees up
  Acquired TakeWaiter(uint64_t ticket);      // the caller left: its callback, if it waits
  void Log(std::string_view sql, Args args) const;

  // mutex_ held: how many connects to start now for the waiting callers (counted as opening);
  // asks the timer to wake when more may be due.
  int ConnectsDue(TimePoint now);
  int Room(TimePoint now);  // mutex_ held: connections that may still open now
  void StartConnects(int count);
  void OnConnectFailed(AsyncConnection* connection, absl::Status status);

  // The timer: on the timers' loop, it opens connections for the callers that waited long
  // enough and closes the connections idle past max_idle that lingered long enough.
  void WakeTimer(TimePoint due);  // mutex_ held
  void OnTimer(uint64_t turn);
  std::optional<TimePoint> TakeLingerersDue(TimePoint now,
                                            std::vector<std::unique_ptr<AsyncConnection>>& closing);

  const std::unique_ptr<AsyncConnector> connector_;
  const PoolOptions options_;
  asio::io_context& timers_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<const StatementLog> log_;
  const std::shared_ptr<Anchor> anchor_;

  mutable std::mutex mutex_;
  std::map<uint64_t, Waiter> waiters_;         // by ticket: longest waiting first
  std::deque<Idle> idle_;                      // most recently returned last
  std::unordered_set<AsyncConnection*> busy_;  // lent out or being opened
  int open_ = 0;                               // idle + lent out + opening
  int opening_ = 0;                            // connects in progress
  uint64_t last_ticket_ = 0;
  bool stopped_ = false;
  // A connect failed while others were open: no growth until paused_until_, then one
  // connect at a time until one succeeds.
  bool refused_ = false;
  TimePoint paused_until_{};
  bool timer_set_ = false;  // a timer waits for timer_due_, on turn timer_turn_
  TimePoint timer_due_{};
  uint64_t timer_turn_ = 0;
  int64_t connects_ = 0;
  int64_t waits_ = 0;
  int64_t handoffs_ = 0;
  TimePoint last_handoff_{};  // a release served a waiting caller
};

}  // namespace platform::sql
