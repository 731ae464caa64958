#include "platform/sql/async_pool.hpp"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <utility>

namespace platform::sql {
namespace {

constexpr char kStopped[] = "sql: pool stopped";

}  // namespace

void AsyncLease::QueryRows(std::string_view sql, Args args, AsyncConnection::Visit visit,
                           AsyncConnection::Done done) {
  pool_->Log(sql, args);
  connection_->QueryRows(sql, args, std::move(visit),
                         [pool = pool_, done = std::move(done)](absl::Status status) mutable {
                           if (!status.ok() && pool->Stopped())
                             status = absl::CancelledError(kStopped);
                           std::move(done)(std::move(status));
                         });
}

AsyncPool::AsyncPool(std::unique_ptr<AsyncConnector> connector, PoolOptions options,
                     asio::io_context& timers, std::shared_ptr<const Clock> clock,
                     std::shared_ptr<const StatementLog> log)
    : connector_(std::move(connector)),
      options_(options),
      timers_(timers),
      clock_(std::move(clock)),
      log_(std::move(log)),
      anchor_(std::make_shared<Anchor>(this)) {}

AsyncPool::~AsyncPool() {
  std::lock_guard lock(anchor_->mutex);  // waits out a handler that runs now
  anchor_->pool = nullptr;
}

bool AsyncPool::Expired(TimePoint created) const { return PastMaxLife(options_, *clock_, created); }

bool AsyncPool::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void AsyncPool::Acquire(Acquired done) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopped_) {
      lock.unlock();
      std::move(done)(absl::CancelledError(kStopped));
      return;
    }
    if (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      busy_.insert(idle.connection.get());
      lock.unlock();
      if (!Expired(idle.created) && idle.connection->Alive()) {
        std::move(done)(AsyncLease(this, std::move(idle.connection), idle.created));
        return;
      }
      Forget(idle.connection.get());
      idle.connection.reset();  // closed outside the lock: closing talks to the server
      lock.lock();
      continue;
    }
    const bool below_limit = options_.max_open <= 0 || open_ < options_.max_open;
    // No idle connection: every open one is busy. Nothing busy means no release can come, so
    // a new connection is opened at once.
    const bool release_may_come = open_ > 0 && options_.connect_wait.count() > 0;
    if (below_limit && !release_may_come) {
      ++open_;
      lock.unlock();
      Open(std::move(done));
      return;
    }
    Queue(std::move(done), below_limit);
    return;
  }
}

void AsyncPool::Queue(Acquired done, bool bounded) {
  const TimePoint now = std::chrono::steady_clock::now();
  waiters_.push_back({std::move(done), now});
  ++waits_;
  if (bounded) WakeTimer(now + options_.connect_wait);
}

// One timer per wake-up: a timer asked for an earlier time takes the turn, and the one it
// replaces finds its turn gone when it ends. A timer lives in its own handler, so the pool
// owns nothing of the timers' loop.
void AsyncPool::WakeTimer(TimePoint due) {
  if (timer_set_ && timer_due_ <= due) return;
  timer_set_ = true;
  timer_due_ = due;
  auto timer = std::make_shared<asio::steady_timer>(timers_, due);
  timer->async_wait([anchor = anchor_, timer, turn = ++timer_turn_](const std::error_code&) {
    std::lock_guard lock(anchor->mutex);
    if (anchor->pool != nullptr) anchor->pool->OnTimer(turn);
  });
}

void AsyncPool::OnTimer(uint64_t turn) {
  std::vector<Acquired> openers;
  std::vector<std::unique_ptr<AsyncConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    if (turn != timer_turn_) return;
    timer_set_ = false;
    const TimePoint now = std::chrono::steady_clock::now();
    const std::optional<TimePoint> waiter_due = TakeWaitersDue(now, openers);
    const std::optional<TimePoint> lingerer_due = TakeLingerersDue(now, closing);
    if (waiter_due) WakeTimer(*waiter_due);
    if (lingerer_due) WakeTimer(*lingerer_due);
  }
  closing.clear();  // closed outside the lock
  for (Acquired& done : openers) Open(std::move(done));
}

// Takes the callers that waited connect_wait with no release reaching any waiting caller in
// that time, each with a slot of its own; returns when the next one will have waited enough.
std::optional<AsyncPool::TimePoint> AsyncPool::TakeWaitersDue(TimePoint now,
                                                              std::vector<Acquired>& openers) {
  if (stopped_ || waiters_.empty()) return std::nullopt;
  // Releases still reach the waiting callers: the statements are quick and their turns come
  // soon. Another connection would only add to the database's load.
  if (now - last_handoff_ < options_.connect_wait) return last_handoff_ + options_.connect_wait;
  while (!waiters_.empty()) {
    // At the limit the callers wait for releases only.
    if (options_.max_open > 0 && open_ >= options_.max_open) return std::nullopt;
    const TimePoint due = waiters_.front().since + options_.connect_wait;
    if (due > now) return due;
    openers.push_back(std::move(waiters_.front().done));
    waiters_.pop_front();
    ++open_;
  }
  return std::nullopt;
}

// Takes the connections idle past max_idle that lingered idle_linger; returns when the next
// one will have. No caller waits while any connection is idle, so their slots just go.
std::optional<AsyncPool::TimePoint> AsyncPool::TakeLingerersDue(
    TimePoint now, std::vector<std::unique_ptr<AsyncConnection>>& closing) {
  while (static_cast<int>(idle_.size()) > options_.max_idle) {
    const TimePoint due = idle_.front().returned + options_.idle_linger;
    if (due > now) return due;
    closing.push_back(std::move(idle_.front().connection));
    idle_.pop_front();
    --open_;
  }
  return std::nullopt;
}

void AsyncPool::Open(Acquired done) {
  std::unique_ptr<AsyncConnection> connection = connector_->New();
  AsyncConnection* raw = connection.get();
  {
    std::unique_lock lock(mutex_);
    if (stopped_) {
      --open_;
      lock.unlock();
      std::move(done)(absl::CancelledError(kStopped));
      return;
    }
    busy_.insert(raw);
    ++connects_;
  }
  const auto created = clock_->Now();
  raw->Open([this, raw, connection = std::move(connection), created,
             done = std::move(done)](absl::Status status) mutable {
    if (status.ok()) {
      std::move(done)(AsyncLease(this, std::move(connection), created));
      return;
    }
    Forget(raw);
    connection.reset();
    std::move(done)(Stopped() ? absl::CancelledError(kStopped) : std::move(status));
  });
}

void AsyncPool::Release(std::unique_ptr<AsyncConnection> connection, TimePoint created) {
  AsyncConnection* raw = connection.get();
  if (!connection->Broken() && !Expired(created)) {
    std::unique_lock lock(mutex_);
    if (!stopped_ && !waiters_.empty()) {
      Acquired done = std::move(waiters_.front().done);
      waiters_.pop_front();
      ++handoffs_;
      last_handoff_ = std::chrono::steady_clock::now();
      lock.unlock();
      std::move(done)(AsyncLease(this, std::move(connection), created));
      return;
    }
    const bool keep = static_cast<int>(idle_.size()) < options_.max_idle;
    const bool linger = options_.idle_linger.count() > 0;
    if (!stopped_ && (keep || linger)) {
      busy_.erase(raw);
      const TimePoint now = std::chrono::steady_clock::now();
      idle_.push_back({std::move(connection), created, now});
      if (!keep) WakeTimer(now + options_.idle_linger);
      return;
    }
  }
  Forget(raw);
  connection.reset();  // closed outside the lock
}

void AsyncPool::Forget(AsyncConnection* connection) {
  std::unique_lock lock(mutex_);
  busy_.erase(connection);
  if (stopped_ || waiters_.empty()) {
    --open_;
    return;
  }
  // The freed slot stays counted for the longest waiting caller, who opens it.
  Acquired done = std::move(waiters_.front().done);
  waiters_.pop_front();
  lock.unlock();
  Open(std::move(done));
}

void AsyncPool::Stop() {
  std::deque<Waiter> waiters;
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiters.swap(waiters_);
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    // Under the lock: a connection leaves busy_ before it is closed.
    for (AsyncConnection* connection : busy_) connection->Abort();
  }
  idle.clear();
  for (Waiter& waiter : waiters) std::move(waiter.done)(absl::CancelledError(kStopped));
}

void AsyncPool::Log(std::string_view sql, Args args) const {
  if (log_ != nullptr) log_->Write(sql, args);
}

PoolStats AsyncPool::Stats() const {
  std::lock_guard lock(mutex_);
  const int idle = static_cast<int>(idle_.size());
  return {.open = open_,
          .idle = idle,
          .in_use = open_ - idle,
          .waiting = static_cast<int>(waiters_.size()),
          .connects = connects_,
          .waits = waits_,
          .handoffs = handoffs_};
}

}  // namespace platform::sql
