#include "platform/sql/pool.hpp"

#include <utility>

namespace platform::sql {

bool PastMaxLife(const PoolOptions& options, const Clock& clock,
                 std::chrono::steady_clock::time_point created) {
  return options.max_life > std::chrono::steady_clock::duration::zero() &&
         clock.Now() - created >= options.max_life;
}

absl::StatusOr<ExecResult> Lease::Exec(std::string_view sql, Args args) {
  pool_->Log(sql, args);
  return connection_->Exec(sql, args);
}

absl::StatusOr<std::vector<Row>> Lease::Query(std::string_view sql, Args args) {
  pool_->Log(sql, args);
  return connection_->Query(sql, args);
}

absl::Status Lease::QueryRows(std::string_view sql, Args args, RowVisitor visit) {
  pool_->Log(sql, args);
  return connection_->QueryRows(sql, args, visit);
}

absl::Status Lease::Command(std::string_view sql) {
  pool_->Log(sql, {});
  return connection_->Command(sql);
}

absl::StatusOr<Transaction> Lease::Begin() {
  if (absl::Status s = Command("BEGIN"); !s.ok()) return s;
  return Transaction(this);
}

Transaction::Transaction(Lease lease) : owned_(std::move(lease)) {}

Transaction::Transaction(Lease* borrowed) : borrowed_(borrowed) {}

Transaction::Transaction(Transaction&& other) noexcept
    : owned_(std::move(other.owned_)),
      borrowed_(std::exchange(other.borrowed_, nullptr)),
      open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_) (void)Rollback();
}

absl::StatusOr<ExecResult> Transaction::Exec(std::string_view sql, Args args) {
  return lease().Exec(sql, args);
}

absl::StatusOr<std::vector<Row>> Transaction::Query(std::string_view sql, Args args) {
  return lease().Query(sql, args);
}

absl::Status Transaction::QueryRows(std::string_view sql, Args args, RowVisitor visit) {
  return lease().QueryRows(sql, args, visit);
}

absl::Status Transaction::Commit() {
  open_ = false;
  return lease().Command("COMMIT");
}

absl::Status Transaction::Rollback() {
  open_ = false;
  return lease().Command("ROLLBACK");
}

Pool::Pool(std::unique_ptr<Connector> connector, PoolOptions options,
           std::shared_ptr<const Clock> clock, std::shared_ptr<const StatementLog> log)
    : connector_(std::move(connector)),
      options_(options),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

Pool::~Pool() = default;

bool Pool::Expired(std::chrono::steady_clock::time_point created) const {
  return PastMaxLife(options_, *clock_, created);
}

absl::StatusOr<Lease> Pool::Acquire() {
  std::unique_lock lock(mutex_);
  bool waited = false;
  while (true) {
    if (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (!Expired(idle.created) && idle.connection->Alive()) {
        return Lease(this, std::move(idle.connection), idle.created);
      }
      idle.connection.reset();
      Forget();
      lock.lock();
      continue;
    }
    const bool below_limit = options_.max_open <= 0 || open_ < options_.max_open;
    // No idle connection: every open one is busy. Nothing busy means no
    // release can come, so a new connection is opened at once.
    const bool release_may_come = open_ > 0 && options_.connect_wait.count() > 0 && !waited;
    if (below_limit && !release_may_come) {
      ++open_;
      lock.unlock();
      return Open();
    }
    if (auto lease = AwaitRelease(lock, below_limit ? Wait::kBounded : Wait::kUntilReleased)) {
      return *std::move(lease);
    }
    waited = true;
  }
}

absl::StatusOr<Lease> Pool::Open() {
  connects_.fetch_add(1, std::memory_order_relaxed);
  const auto created = clock_->Now();
  auto connection = connector_->Connect();
  if (!connection.ok()) {
    Forget();
    return connection.status();
  }
  return Lease(this, *std::move(connection), created);
}

std::optional<absl::StatusOr<Lease>> Pool::AwaitRelease(std::unique_lock<std::mutex>& lock,
                                                        Wait wait) {
  Waiter waiter;
  waiters_.push_back(&waiter);
  const auto queued = std::prev(waiters_.end());
  ++waits_;
  const auto served = [&waiter] { return waiter.handed.connection != nullptr || waiter.may_open; };
  if (wait == Wait::kUntilReleased) {
    waiter.wake.wait(lock, served);
  } else if (!waiter.wake.wait_for(lock, options_.connect_wait, served)) {
    waiters_.erase(queued);
    return std::nullopt;
  }
  // The releaser has taken the waiter off the queue.
  lock.unlock();
  if (waiter.handed.connection != nullptr) {
    return Lease(this, std::move(waiter.handed.connection), waiter.handed.created);
  }
  return Open();
}

void Pool::Release(std::unique_ptr<Connection> connection,
                   std::chrono::steady_clock::time_point created) {
  if (!connection->Broken() && !Expired(created)) {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      Waiter* waiter = waiters_.front();
      waiters_.pop_front();
      waiter->handed = {std::move(connection), created};
      ++handoffs_;
      // Woken under the lock: once it can see the hand-off, the waiter may
      // return and its condition variable is gone.
      waiter->wake.notify_one();
      return;
    }
    if (static_cast<int>(idle_.size()) < options_.max_idle) {
      idle_.push_back({std::move(connection), created});
      return;
    }
  }
  connection.reset();  // closed outside the lock: closing talks to the server
  Forget();
}

void Pool::Forget() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    --open_;
    return;
  }
  // The freed slot stays counted for the longest waiting caller, who opens it.
  Waiter* waiter = waiters_.front();
  waiters_.pop_front();
  waiter->may_open = true;
  waiter->wake.notify_one();
}

void Pool::Log(std::string_view sql, Args args) const {
  if (log_ != nullptr) log_->Write(sql, args);
}

absl::StatusOr<ExecResult> Pool::Exec(std::string_view sql, Args args) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.status();
  return lease->Exec(sql, args);
}

absl::StatusOr<std::vector<Row>> Pool::Query(std::string_view sql, Args args) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.status();
  return lease->Query(sql, args);
}

absl::Status Pool::QueryRows(std::string_view sql, Args args, RowVisitor visit) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.status();
  return lease->QueryRows(sql, args, visit);
}

absl::StatusOr<Transaction> Pool::Begin() {
  auto lease = Acquire();
  if (!lease.ok()) return lease.status();
  if (absl::Status s = lease->Command("BEGIN"); !s.ok()) return s;
  return Transaction(*std::move(lease));
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mutex_);
  const int idle = static_cast<int>(idle_.size());
  return {.open = open_,
          .idle = idle,
          .in_use = open_ - idle,
          .waiting = static_cast<int>(waiters_.size()),
          .connects = connects_.load(std::memory_order_relaxed),
          .waits = waits_,
          .handoffs = handoffs_};
}

}  // namespace platform::sql
