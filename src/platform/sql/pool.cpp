#include "platform/sql/pool.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <utility>

namespace platform::sql {
namespace {

constexpr char kStopped[] = "sql: pool stopped";
constexpr char kCallerGone[] = "sql: caller gone";

}  // namespace

Lease::Lease(Pool* pool, std::unique_ptr<Connection> connection, TimePoint created)
    : pool_(pool), connection_(std::move(connection)), created_(created) {}

Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      connection_(std::move(other.connection_)),
      created_(other.created_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    connection_ = std::move(other.connection_);
    created_ = other.created_;
  }
  return *this;
}

Lease::~Lease() { Return(); }

void Lease::Return() {
  if (pool_ != nullptr && connection_ != nullptr) pool_->Release(std::move(connection_), created_);
  pool_ = nullptr;
}

void Lease::QueryRows(std::string_view sql, Args args, Connection::Visit visit,
                      Connection::Done done) {
  pool_->Log(sql, args);
  connection_->QueryRows(sql, args, std::move(visit),
                         [pool = pool_, done = std::move(done)](absl::Status status) mutable {
                           if (!status.ok() && pool->Stopped())
                             status = absl::CancelledError(kStopped);
                           std::move(done)(std::move(status));
                         });
}

absl::StatusOr<ExecResult> Lease::Exec(std::string_view sql, Args args) {
  pool_->Log(sql, args);
  return connection_->Run(sql, args, nullptr);
}

absl::StatusOr<std::vector<Row>> Lease::Query(std::string_view sql, Args args) {
  std::vector<Row> rows;
  absl::Status status =
      QueryRows(sql, args, [&rows](const RowView& row) { rows.push_back(Materialize(row)); });
  if (!status.ok()) return status;
  return rows;
}

absl::Status Lease::QueryRows(std::string_view sql, Args args, RowVisitor visit) {
  pool_->Log(sql, args);
  return connection_->Run(sql, args, [visit](const RowView& row) { visit(row); }).status();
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

absl::Status Transaction::Commit() {
  open_ = false;
  return lease().Command("COMMIT");
}

absl::Status Transaction::Rollback() {
  open_ = false;
  return lease().Command("ROLLBACK");
}

Pool::Pool(std::unique_ptr<Connector> connector, PoolOptions options, asio::io_context& timers,
           std::shared_ptr<const Clock> clock, std::shared_ptr<const StatementLog> log)
    : connector_(std::move(connector)),
      options_(options),
      timers_(timers),
      clock_(std::move(clock)),
      log_(std::move(log)),
      anchor_(std::make_shared<Anchor>(this)) {}

Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    CancelTimer();
  }
  std::lock_guard lock(anchor_->mutex);  // waits out a handler that runs now
  anchor_->pool = nullptr;
}

// A timer that is no longer wanted ends now, on its loop, instead of holding the loop's work
// until it would have expired.
void Pool::CancelTimer() {
  if (timer_.expired()) return;
  asio::post(timers_, [timer = std::move(timer_)] {
    if (auto alive = timer.lock()) alive->cancel();
  });
  timer_.reset();
}

bool Pool::Expired(TimePoint created) const {
  return options_.max_life > std::chrono::steady_clock::duration::zero() &&
         clock_->Now() - created >= options_.max_life;
}

bool Pool::Stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Pool::Acquire(Acquired done, std::shared_ptr<Caller> caller) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (stopped_ || (caller != nullptr && caller->Gone())) {
      const char* why = stopped_ ? kStopped : kCallerGone;
      lock.unlock();
      std::move(done)(absl::CancelledError(why));
      return;
    }
    if (idle_.empty()) break;
    Idle idle = std::move(idle_.back());
    idle_.pop_back();
    busy_.insert(idle.connection.get());
    lock.unlock();
    if (!Expired(idle.created) && idle.connection->Alive()) {
      std::move(done)(Lease(this, std::move(idle.connection), idle.created));
      return;
    }
    Forget(idle.connection.get());
    idle.connection.reset();  // closed outside the lock: closing talks to the server
    lock.lock();
  }
  // Every open connection is lent out or opening: the caller waits for the first to be free.
  const TimePoint now = std::chrono::steady_clock::now();
  const uint64_t ticket = ++last_ticket_;
  waiters_.emplace(ticket, Waiter{std::move(done), now, caller});
  if (open_ > 0) ++waits_;  // else it waits only for the connect it starts
  const int connects = ConnectsDue(now);
  lock.unlock();
  if (caller != nullptr) {
    caller->OnLeave([anchor = anchor_, ticket] {
      Acquired left;
      {
        std::lock_guard lock(anchor->mutex);
        if (anchor->pool != nullptr) left = anchor->pool->TakeWaiter(ticket);
      }
      if (left) std::move(left)(absl::CancelledError(kCallerGone));
    });
  }
  StartConnects(connects);
}

absl::StatusOr<Lease> Pool::Acquire() {
  // On this thread's stack: an idle connection comes within the call, on this thread, and the
  // statement that follows pays no allocation for the handoff. The callback notifies under the
  // lock, so the handoff is gone only after the callback is done with it.
  struct Handoff {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<absl::StatusOr<Lease>> lease;
  } handoff;
  Acquire([&handoff](absl::StatusOr<Lease> acquired) {
    std::lock_guard lock(handoff.mutex);
    handoff.lease.emplace(std::move(acquired));
    handoff.ready.notify_one();
  });
  std::unique_lock lock(handoff.mutex);
  handoff.ready.wait(lock, [&handoff] { return handoff.lease.has_value(); });
  return *std::move(handoff.lease);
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

absl::StatusOr<Transaction> Pool::Begin() {
  auto lease = Acquire();
  if (!lease.ok()) return lease.status();
  if (absl::Status s = lease->Command("BEGIN"); !s.ok()) return s;
  return Transaction(*std::move(lease));
}

int Pool::Room(TimePoint now) {
  int limit = options_.max_open > 0 ? options_.max_open : std::numeric_limits<int>::max();
  // With nothing open, only a connect can serve anyone.
  if (refused_ && open_ > 0) {
    if (now < paused_until_) {
      WakeTimer(paused_until_);
      return 0;
    }
    limit = std::min(limit, open_ - opening_ + 1);  // probing, one connect at a time
  }
  return std::max(0, limit - open_);
}

int Pool::ConnectsDue(TimePoint now) {
  if (stopped_) return 0;
  const int uncovered = static_cast<int>(waiters_.size()) - opening_;
  if (uncovered <= 0) return 0;
  const int room = Room(now);
  if (room == 0) return 0;  // at the limit the callers wait for releases only
  int due = 0;
  if (open_ == 0) {
    due = 1;  // nothing can be released: the first caller's connect serves the rest first
  } else if (options_.connect_wait.count() <= 0) {
    due = uncovered;
  } else if (now - last_handoff_ < options_.connect_wait) {
    // Releases still reach the waiting callers: the statements are quick and their turns come
    // soon. Another connection would only add to the database's load.
    WakeTimer(last_handoff_ + options_.connect_wait);
  } else {
    // The callers past those the connects in progress will serve, in the order they came.
    auto waiter = waiters_.begin();
    std::advance(waiter, opening_);
    for (; waiter != waiters_.end() && due < room; ++waiter, ++due) {
      const TimePoint since = waiter->second.since;
      if (since + options_.connect_wait > now) {
        WakeTimer(since + options_.connect_wait);
        break;
      }
    }
  }
  const int count = std::min(due, room);
  open_ += count;
  opening_ += count;
  connects_ += count;
  return count;
}

// One timer per wake-up: a timer asked for an earlier time takes the turn, and the one it
// replaces finds its turn gone when it ends. A timer lives in its own handler, so the pool
// owns nothing of the timers' loop.
void Pool::WakeTimer(TimePoint due) {
  if (timer_set_ && timer_due_ <= due) return;
  CancelTimer();
  timer_set_ = true;
  timer_due_ = due;
  auto timer = std::make_shared<asio::steady_timer>(timers_, due);
  timer_ = timer;
  timer->async_wait([anchor = anchor_, timer, turn = ++timer_turn_](const std::error_code&) {
    std::lock_guard lock(anchor->mutex);
    if (anchor->pool != nullptr) anchor->pool->OnTimer(turn);
  });
}

void Pool::OnTimer(uint64_t turn) {
  int connects = 0;
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mutex_);
    if (turn != timer_turn_) return;
    timer_set_ = false;
    const TimePoint now = std::chrono::steady_clock::now();
    connects = ConnectsDue(now);
    if (const std::optional<TimePoint> due = TakeLingerersDue(now, closing)) WakeTimer(*due);
  }
  closing.clear();  // closed outside the lock
  StartConnects(connects);
}

// Takes the connections idle past max_idle that lingered idle_linger; returns when the next
// one will have. No caller waits while any connection is idle, so their slots just go.
std::optional<Pool::TimePoint> Pool::TakeLingerersDue(
    TimePoint now, std::vector<std::unique_ptr<Connection>>& closing) {
  while (static_cast<int>(idle_.size()) > options_.max_idle) {
    const TimePoint due = idle_.front().returned + options_.idle_linger;
    if (due > now) return due;
    closing.push_back(std::move(idle_.front().connection));
    idle_.pop_front();
    --open_;
  }
  return std::nullopt;
}

// Opens `count` connections whose slots ConnectsDue counted. Each serves whoever waits when it
// completes.
void Pool::StartConnects(int count) {
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<Connection> connection = connector_->New();
    Connection* raw = connection.get();
    {
      std::lock_guard lock(mutex_);
      // A stop from here on finds the connection and aborts it, and a session aborted before
      // its open starts never starts it.
      busy_.insert(raw);
    }
    const auto created = clock_->Now();
    raw->Open(
        [this, raw, connection = std::move(connection), created](absl::Status status) mutable {
          if (!status.ok()) {
            connection.reset();  // closed before its slot is given up
            return OnConnectFailed(raw, std::move(status));
          }
          {
            std::lock_guard lock(mutex_);
            --opening_;
            refused_ = false;
          }
          Serve(std::move(connection), created, /*released=*/false);
        });
  }
}

void Pool::OnConnectFailed(Connection* connection, absl::Status status) {
  std::map<uint64_t, Waiter> failed;
  int connects = 0;
  {
    std::lock_guard lock(mutex_);
    busy_.erase(connection);
    --open_;
    --opening_;
    if (stopped_) return;
    const TimePoint now = std::chrono::steady_clock::now();
    if (open_ == 0) {
      // Nothing open or opening could serve the waiting callers.
      failed.swap(waiters_);
      refused_ = false;
    } else {
      // The server may refuse more connections than it has (too many connections): the
      // callers wait for those it has.
      refused_ = true;
      paused_until_ = now + kGrowthPause;
      connects = ConnectsDue(now);  // only asks the timer to wake when the pause ends
    }
  }
  StartConnects(connects);
  for (auto& [ticket, waiter] : failed) std::move(waiter.done)(status);
}

void Pool::Release(std::unique_ptr<Connection> connection, TimePoint created) {
  if (connection->Broken() || Expired(created)) {
    Forget(connection.get());
    connection.reset();  // closed outside the lock
    return;
  }
  Serve(std::move(connection), created, /*released=*/true);
}

void Pool::Serve(std::unique_ptr<Connection> connection, TimePoint created, bool released) {
  Connection* raw = connection.get();
  std::vector<Acquired> gone;
  Acquired taker;
  {
    std::lock_guard lock(mutex_);
    const TimePoint now = std::chrono::steady_clock::now();
    while (!stopped_ && !waiters_.empty() && !taker) {
      Waiter waiter = std::move(waiters_.begin()->second);
      waiters_.erase(waiters_.begin());
      // A caller who left gets nothing started: no one would receive its answer.
      if (waiter.caller != nullptr && waiter.caller->Gone()) {
        gone.push_back(std::move(waiter.done));
        continue;
      }
      taker = std::move(waiter.done);
      if (released) {
        ++handoffs_;
        last_handoff_ = now;
      }
    }
    const bool keep = static_cast<int>(idle_.size()) < options_.max_idle;
    const bool linger = options_.idle_linger.count() > 0;
    if (!taker && !stopped_ && (keep || linger)) {
      busy_.erase(raw);
      idle_.push_back({std::move(connection), created, now});
      if (!keep) WakeTimer(now + options_.idle_linger);
    }
  }
  for (Acquired& done : gone) std::move(done)(absl::CancelledError(kCallerGone));
  if (taker) {
    std::move(taker)(Lease(this, std::move(connection), created));
  } else if (connection != nullptr) {
    Forget(raw);
    connection.reset();  // closed outside the lock
  }
}

void Pool::Forget(Connection* connection) {
  int connects = 0;
  {
    std::lock_guard lock(mutex_);
    busy_.erase(connection);
    --open_;
    connects = ConnectsDue(std::chrono::steady_clock::now());  // its slot may serve a waiter
  }
  StartConnects(connects);
}

Pool::Acquired Pool::TakeWaiter(uint64_t ticket) {
  std::lock_guard lock(mutex_);
  const auto waiter = waiters_.find(ticket);
  if (waiter == waiters_.end()) return nullptr;  // served, or failed, already
  Acquired done = std::move(waiter->second.done);
  waiters_.erase(waiter);
  return done;
}

void Pool::Stop() {
  std::map<uint64_t, Waiter> waiters;
  std::deque<Idle> idle;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiters.swap(waiters_);
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    // Under the lock: a connection leaves busy_ before it is closed.
    for (Connection* connection : busy_) connection->Abort();
  }
  idle.clear();
  for (auto& [ticket, waiter] : waiters) std::move(waiter.done)(absl::CancelledError(kStopped));
}

void Pool::Log(std::string_view sql, Args args) const {
  if (log_ != nullptr) log_->Write(sql, args);
}

PoolStats Pool::Stats() const {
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
