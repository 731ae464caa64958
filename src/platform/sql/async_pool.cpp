#include "platform/sql/async_pool.hpp"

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

// A caller waiting for a connection. While `bounded`, it waits for a release only until its
// timer ends; then it opens a connection of its own if the limit allows.
struct AsyncPool::Waiter {
  Acquired done;
  std::unique_ptr<asio::steady_timer> timer;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  bool queued = true;
};

AsyncPool::AsyncPool(std::unique_ptr<AsyncConnector> connector, PoolOptions options,
                     asio::io_context& timers, std::shared_ptr<const Clock> clock,
                     std::shared_ptr<const StatementLog> log)
    : connector_(std::move(connector)),
      options_(options),
      timers_(timers),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

AsyncPool::~AsyncPool() = default;

bool AsyncPool::Expired(std::chrono::steady_clock::time_point created) const {
  return PastMaxLife(options_, *clock_, created);
}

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
  auto waiter = std::make_shared<Waiter>();
  waiter->done = std::move(done);
  waiter->position = waiters_.insert(waiters_.end(), waiter);
  ++waits_;
  if (!bounded) return;
  waiter->timer = std::make_unique<asio::steady_timer>(timers_, options_.connect_wait);
  waiter->timer->async_wait([this, waiter](const std::error_code&) { WaitedLongEnough(waiter); });
}

void AsyncPool::WaitedLongEnough(const std::shared_ptr<Waiter>& waiter) {
  std::unique_lock lock(mutex_);
  if (!waiter->queued) return;                                      // served meanwhile
  if (options_.max_open > 0 && open_ >= options_.max_open) return;  // waits for a release now
  // Releases still reach the waiting callers: the statements are quick and this caller's
  // turn comes soon. Another connection would only add to the database's load.
  if (std::chrono::steady_clock::now() - last_handoff_ < options_.connect_wait) {
    waiter->timer->expires_after(options_.connect_wait);
    waiter->timer->async_wait([this, waiter](const std::error_code&) { WaitedLongEnough(waiter); });
    return;
  }
  waiters_.erase(waiter->position);
  waiter->queued = false;
  ++open_;
  lock.unlock();
  Open(std::move(waiter->done));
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

void AsyncPool::Release(std::unique_ptr<AsyncConnection> connection,
                        std::chrono::steady_clock::time_point created) {
  AsyncConnection* raw = connection.get();
  if (!connection->Broken() && !Expired(created)) {
    std::unique_lock lock(mutex_);
    if (!stopped_ && !waiters_.empty()) {
      std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
      waiters_.pop_front();
      waiter->queued = false;
      ++handoffs_;
      last_handoff_ = std::chrono::steady_clock::now();
      lock.unlock();
      std::move(waiter->done)(AsyncLease(this, std::move(connection), created));
      return;
    }
    if (!stopped_ && static_cast<int>(idle_.size()) < options_.max_idle) {
      busy_.erase(raw);
      idle_.push_back({std::move(connection), created});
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
  std::shared_ptr<Waiter> waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->queued = false;
  lock.unlock();
  Open(std::move(waiter->done));
}

void AsyncPool::Stop() {
  std::list<std::shared_ptr<Waiter>> waiters;
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiters.swap(waiters_);
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    for (const auto& waiter : waiters) waiter->queued = false;
    // Under the lock: a connection leaves busy_ before it is closed.
    for (AsyncConnection* connection : busy_) connection->Abort();
  }
  idle.clear();
  for (const auto& waiter : waiters) std::move(waiter->done)(absl::CancelledError(kStopped));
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
